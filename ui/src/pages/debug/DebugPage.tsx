import { Play } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands, type LogLevel, type SoundTheme } from "../../../shared/bindings";
import { osType } from "../../../shared/bridge";
import {
  ActionButton,
  ChoiceMenu,
  ResetIconButton,
  SettingRow,
  SettingSection,
  SettingsPageBody,
  SliderRow,
  SwitchRow,
} from "../../components/settings";
import { WhatsNewDialog } from "../../shell/WhatsNew";
import { latestReleaseNote, type ReleaseNote } from "../../shell/whatsNew";
import { notify } from "../../stores/noticesStore";
import { settingsStore, useSettings, useSettingsStore } from "../../stores/settingsStore";
import { deviceOptions, shownDevice } from "../general/SoundSection";
import { KeyboardDiagnostic } from "./KeyboardDiagnostic";
import { LiveLogs } from "./LiveLogs";

export interface DebugActions {
  onPreviewOnboarding?: (screen: string) => void;
  onRunOnboarding?: () => void;
  onRunModelMigration?: () => void;
}

const LOG_LEVELS: { value: LogLevel; label: string }[] = [
  { value: "error", label: "Error" },
  { value: "warn", label: "Warn" },
  { value: "info", label: "Info" },
  { value: "debug", label: "Debug" },
  { value: "trace", label: "Trace" },
];
const SCREENS = ["welcome", "permissions", "model", "demo", "try", "done"];

function safeOsType(): string {
  try {
    return osType();
  } catch {
    return "linux";
  }
}

// The update-check switch as shown: off and described as locked unless the
// lock is known to be off.
export function updateChecksView(locked: boolean | null, enabled: boolean | undefined) {
  return {
    checked: locked === true ? false : (enabled ?? true),
    disabled: locked !== false,
    lockedText: locked === true,
  };
}

export function soundThemeOptions(custom: { start: boolean; stop: boolean }): SoundTheme[] {
  return custom.start && custom.stop ? ["marimba", "pop", "custom"] : ["marimba", "pop"];
}

type SliderKey =
  | "word_correction_threshold"
  | "paste_delay_ms"
  | "paste_delay_after_ms"
  | "hold_threshold_ms"
  | "extra_recording_buffer_ms"
  | "language_detection_window_secs";

const SLIDERS: { key: SliderKey; text: string; fallback: number; min: number; max: number; step: number; unit: string | null }[] = [
  { key: "word_correction_threshold", text: "wordCorrectionThreshold", fallback: 0.18, min: 0, max: 1, step: 0.01, unit: null },
  { key: "paste_delay_ms", text: "pasteDelay", fallback: 60, min: 10, max: 5000, step: 10, unit: "ms" },
  { key: "paste_delay_after_ms", text: "pasteDelayAfter", fallback: 60, min: 10, max: 5000, step: 10, unit: "ms" },
  { key: "hold_threshold_ms", text: "holdThreshold", fallback: 300, min: 100, max: 1000, step: 50, unit: "ms" },
  { key: "extra_recording_buffer_ms", text: "recordingBuffer", fallback: 0, min: 0, max: 1500, step: 50, unit: "ms" },
  { key: "language_detection_window_secs", text: "languageDetectionWindow", fallback: 5, min: 2, max: 30, step: 1, unit: "s" },
];

function ClamshellMicrophone() {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, audioDevices, updateSetting, resetSetting, refreshAudioDevices } = useSettings();
  const [laptop, setLaptop] = useState(false);
  useEffect(() => {
    commands
      .isLaptop()
      .then((answer) => setLaptop(answer.status === "ok" && answer.data))
      .catch((error) => console.error("Failed to check if laptop:", error));
  }, []);
  if (!laptop) return null;
  const title = t("settings.debug.clamshellMicrophone.title");
  const empty = audioDevices.length === 0;
  const busy = isUpdating("clamshell_microphone") || isLoading;
  return (
    <SettingRow title={title} description={t("settings.debug.clamshellMicrophone.description")} grouped>
      <div className="flex items-center gap-2">
        <ChoiceMenu
          options={deviceOptions(audioDevices, t)}
          selectedValue={shownDevice(settings?.clamshell_microphone)}
          placeholder={isLoading || empty ? t("common.loading") : t("settings.sound.microphone.placeholder")}
          disabled={busy || empty}
          onOpen={() => void refreshAudioDevices()}
          onSelect={(name) => void updateSetting("clamshell_microphone", name)}
        />
        <ResetIconButton
          label={t("common.resetSetting", { setting: title })}
          disabled={busy}
          onClick={() => void resetSetting("clamshell_microphone")}
        />
      </div>
    </SettingRow>
  );
}

export function DebugPage({ onPreviewOnboarding, onRunOnboarding, onRunModelMigration }: DebugActions) {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, updateSetting, resetSetting } = useSettings();
  const locked = useSettingsStore((s) => s.updateChecksLocked);
  const customSounds = useSettingsStore((s) => s.customSounds);
  const [note, setNote] = useState<ReleaseNote | null>(null);
  const os = safeOsType();
  const d = "settings.debug";

  useEffect(() => {
    void settingsStore.getState().checkCustomSounds();
  }, []);

  const updates = updateChecksView(locked, settings?.update_checks_enabled);
  const level = settings?.log_level ?? "debug";

  const previewWhatsNew = () => {
    const latest = latestReleaseNote();
    if (!latest) {
      // Nothing opens: the user is told why rather than left with a button
      // that seems to do nothing.
      console.info("What's New preview: no bundled release notes");
      notify({ titleKey: `${d}.whatsNewPreview.none`, level: "info" });
      return;
    }
    setNote(latest);
  };
  const previewSounds = async () => {
    try {
      await commands.playTestSound("start");
      await commands.playTestSound("stop");
    } catch (error) {
      console.error("Failed to play test sound:", error);
    }
  };

  return (
    <SettingsPageBody>
      <SettingSection title={t(`${d}.title`)}>
        <SettingRow title={t(`${d}.logLevel.title`)} description={t(`${d}.logLevel.description`)} grouped>
          <ChoiceMenu
            options={LOG_LEVELS}
            selectedValue={level}
            disabled={isLoading || !settings || isUpdating("log_level")}
            onSelect={(v) => {
              if (v !== level) void updateSetting("log_level", v as LogLevel);
            }}
          />
        </SettingRow>
        <SettingRow title={t(`${d}.whatsNewPreview.title`)} description={t(`${d}.whatsNewPreview.description`)} grouped>
          <ActionButton variant="secondary" size="sm" onClick={previewWhatsNew}>
            {t(`${d}.whatsNewPreview.button`)}
          </ActionButton>
        </SettingRow>
        <SettingRow title={t(`${d}.onboardingPreview.title`)} description={t(`${d}.onboardingPreview.description`)} grouped>
          <ChoiceMenu
            options={SCREENS.map((screen) => ({ value: screen, label: t(`${d}.onboardingPreview.screens.${screen}`) }))}
            selectedValue={null}
            placeholder={t(`${d}.onboardingPreview.choose`)}
            onSelect={(screen) => onPreviewOnboarding?.(screen)}
          />
        </SettingRow>
        <SettingRow title={t(`${d}.onboardingRun.title`)} description={t(`${d}.onboardingRun.description`)} grouped>
          <ActionButton variant="secondary" size="sm" onClick={() => onRunOnboarding?.()}>
            {t(`${d}.onboardingRun.button`)}
          </ActionButton>
        </SettingRow>
        <SettingRow title={t(`${d}.modelMigration.title`)} description={t(`${d}.modelMigration.description`)} grouped>
          <ActionButton variant="secondary" size="sm" onClick={() => onRunModelMigration?.()}>
            {t(`${d}.modelMigration.button`)}
          </ActionButton>
        </SettingRow>
        <SwitchRow
          label={t(`${d}.updateChecks.label`)}
          description={updates.lockedText ? t(`${d}.updateChecks.lockedDescription`) : t(`${d}.updateChecks.description`)}
          checked={updates.checked}
          disabled={updates.disabled}
          isUpdating={isUpdating("update_checks_enabled")}
          onChange={(enabled) => void updateSetting("update_checks_enabled", enabled)}
          grouped
        />
        <SettingRow title={t(`${d}.soundTheme.label`)} description={t(`${d}.soundTheme.description`)} grouped>
          <div className="flex items-center gap-2">
            <ChoiceMenu
              options={soundThemeOptions(customSounds).map((theme) => ({
                value: theme,
                label: theme[0].toUpperCase() + theme.slice(1),
              }))}
              selectedValue={settings?.sound_theme ?? "marimba"}
              disabled={isUpdating("sound_theme")}
              onOpen={() => void settingsStore.getState().checkCustomSounds()}
              onSelect={(v) => void updateSetting("sound_theme", v as SoundTheme)}
            />
            <ActionButton
              variant="ghost"
              size="sm"
              title="Preview sound theme (plays start then stop)"
              aria-label="Preview sound theme (plays start then stop)"
              onClick={() => void previewSounds()}
            >
              <Play size={14} aria-hidden="true" />
            </ActionButton>
          </div>
        </SettingRow>
        {SLIDERS.slice(0, 3).map(slider)}
        {(os === "macos" || os === "windows" || os === "linux") && (
          <SwitchRow
            label={t(`${d}.reliablePaste.title`)}
            description={t(`${d}.reliablePaste.description`)}
            checked={settings?.reliable_paste ?? false}
            isUpdating={isUpdating("reliable_paste")}
            onChange={(enabled) => void updateSetting("reliable_paste", enabled)}
            grouped
          />
        )}
        {SLIDERS.slice(3).map(slider)}
        <SwitchRow
          label={t(`${d}.alwaysOnMicrophone.label`)}
          description={t(`${d}.alwaysOnMicrophone.description`)}
          checked={settings?.always_on_microphone ?? false}
          isUpdating={isUpdating("always_on_microphone")}
          onChange={(enabled) => void updateSetting("always_on_microphone", enabled)}
          grouped
        />
        <ClamshellMicrophone />
        {os === "macos" && <KeyboardDiagnostic />}
        <LiveLogs />
      </SettingSection>
      {note && <WhatsNewDialog note={note} open onDismiss={() => setNote(null)} />}
    </SettingsPageBody>
  );

  function slider({ key: settingKey, text, fallback, min, max, step, unit }: (typeof SLIDERS)[number]) {
    const label = t(`${d}.${text}.title`);
    return (
      <SliderRow
        key={settingKey}
        label={label}
        description={t(`${d}.${text}.description`)}
        value={(settings?.[settingKey] as number | undefined) ?? fallback}
        min={min}
        max={max}
        step={step}
        formatValue={unit === null ? (v) => v.toFixed(2) : (v) => `${v}${unit}`}
        onChange={(value) => void updateSetting(settingKey, value)}
        onReset={() => void resetSetting(settingKey)}
        isResetting={isUpdating(settingKey)}
        grouped
      />
    );
  }
}
