import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { commands, type AudioDevice } from "../../../shared/bindings";
import {
  ChoiceMenu,
  ResetIconButton,
  SettingRow,
  SettingSection,
  SliderRow,
  SwitchRow,
  type DropdownOption,
} from "../../components/settings";
import { deviceLabel, useSettings } from "../../stores/settingsStore";

// The shown name of a device setting: the system default reads "Default".
export const shownDevice = (value: string | null | undefined) =>
  !value || value === "default" ? "Default" : value;

// The device choices, the system default named in the interface language.
export const deviceOptions = (devices: AudioDevice[], t: TFunction): DropdownOption[] =>
  devices.map((d) => ({ value: d.name, label: deviceLabel(d, t) }));

// The input channel choices of a device with `count` channels, and the one
// shown for the saved channel.
export function channelChoices(t: TFunction, count: number, saved: number | null | undefined) {
  const options: DropdownOption[] = [
    { value: "average", label: t("settings.sound.channel.average") },
    ...Array.from({ length: count }, (_, i) => ({ value: String(i), label: t("settings.sound.channel.channel", { n: i + 1 }) })),
  ];
  const selected = saved === null || saved === undefined || saved >= count || saved < 0 ? "average" : String(saved);
  return { options, selected };
}

export const volumeText = (value: number) => `${Math.round(value * 100)}%`;

// The microphone dropdown; also used outside the settings pages.
export function MicrophonePicker({
  placement,
  tone,
  className,
  onPicked,
}: {
  placement?: "below" | "above";
  tone?: "brand" | "neutral";
  className?: string;
  onPicked?: () => void;
}) {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, audioDevices, updateSetting, refreshAudioDevices } = useSettings();
  const empty = audioDevices.length === 0;
  return (
    <ChoiceMenu
      options={deviceOptions(audioDevices, t)}
      selectedValue={shownDevice(settings?.selected_microphone)}
      placeholder={isLoading || empty ? t("settings.sound.microphone.loading") : t("settings.sound.microphone.placeholder")}
      disabled={isUpdating("selected_microphone") || isLoading || empty}
      onOpen={() => void refreshAudioDevices()}
      placement={placement}
      tone={tone}
      className={className}
      onSelect={(name) => {
        void updateSetting("selected_microphone", name).then(() => onPicked?.());
      }}
    />
  );
}

// The channel count of the chosen microphone; 1 until known or on failure.
function useChannelCount(microphone: string | null | undefined): number {
  const [count, setCount] = useState(1);
  const device = !microphone || microphone === "Default" ? "default" : microphone;
  useEffect(() => {
    let current = true;
    setCount(1);
    commands
      .getMicrophoneChannels(device)
      .then((answer) => {
        if (!current) return;
        if (answer.status === "ok") setCount(answer.data);
        else console.error("Failed to get microphone channels:", answer.error);
      })
      .catch((error) => current && console.error("Failed to get microphone channels:", error));
    return () => {
      current = false;
    };
  }, [device]);
  return count;
}

function ChannelSelector({ count }: { count: number }) {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, updateSetting } = useSettings();
  const { options, selected } = channelChoices(t, count, settings?.selected_channel);
  return (
    <SettingRow title={t("settings.sound.channel.title")} description={t("settings.sound.channel.description")} grouped>
      <ChoiceMenu
        options={options}
        selectedValue={selected}
        disabled={isUpdating("selected_channel") || isLoading}
        onSelect={(value) => void updateSetting("selected_channel", value === "average" ? null : Number(value))}
      />
    </SettingRow>
  );
}

export function SoundSection() {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, outputDevices, updateSetting, resetSetting, refreshOutputDevices } =
    useSettings();
  const channels = useChannelCount(settings?.selected_microphone);
  const feedback = settings?.audio_feedback ?? false;
  const outputEmpty = outputDevices.length === 0;
  const microphoneTitle = t("settings.sound.microphone.title");
  const outputTitle = t("settings.sound.outputDevice.title");

  return (
    <SettingSection title={t("settings.sound.title")}>
      <SettingRow title={microphoneTitle} description={t("settings.sound.microphone.description")} grouped>
        <div className="flex items-center gap-2">
          <MicrophonePicker />
          <ResetIconButton
            label={t("common.resetSetting", { setting: microphoneTitle })}
            disabled={isUpdating("selected_microphone") || isLoading}
            onClick={() => void resetSetting("selected_microphone")}
          />
        </div>
      </SettingRow>
      {channels > 1 && <ChannelSelector count={channels} />}
      <SwitchRow
        label={t("settings.debug.muteWhileRecording.label")}
        description={t("settings.debug.muteWhileRecording.description")}
        checked={settings?.mute_while_recording ?? false}
        isUpdating={isUpdating("mute_while_recording")}
        onChange={(enabled) => void updateSetting("mute_while_recording", enabled)}
        grouped
      />
      <SwitchRow
        label={t("settings.sound.audioFeedback.label")}
        description={t("settings.sound.audioFeedback.description")}
        checked={feedback}
        isUpdating={isUpdating("audio_feedback")}
        onChange={(enabled) => void updateSetting("audio_feedback", enabled)}
        grouped
      />
      <SettingRow title={outputTitle} description={t("settings.sound.outputDevice.description")} disabled={!feedback} grouped>
        <div className="flex items-center gap-2">
          <ChoiceMenu
            options={deviceOptions(outputDevices, t)}
            selectedValue={shownDevice(settings?.selected_output_device)}
            placeholder={
              isLoading || outputEmpty ? t("settings.sound.outputDevice.loading") : t("settings.sound.outputDevice.placeholder")
            }
            disabled={!feedback || isUpdating("selected_output_device") || isLoading || outputEmpty}
            onOpen={() => void refreshOutputDevices()}
            onSelect={(name) => void updateSetting("selected_output_device", name)}
          />
          <ResetIconButton
            label={t("common.resetSetting", { setting: outputTitle })}
            disabled={!feedback || isUpdating("selected_output_device") || isLoading}
            onClick={() => void resetSetting("selected_output_device")}
          />
        </div>
      </SettingRow>
      <SliderRow
        label={t("settings.sound.volume.title")}
        description={t("settings.sound.volume.description")}
        value={settings?.audio_feedback_volume ?? 0.5}
        min={0}
        max={1}
        step={0.01}
        disabled={!feedback}
        formatValue={volumeText}
        onChange={(volume) => void updateSetting("audio_feedback_volume", volume)}
        grouped
      />
    </SettingSection>
  );
}

