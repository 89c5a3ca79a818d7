import { X } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  commands,
  type ClipboardHandling,
  type KeyboardImplementation,
  type LanguageDetectionMode,
  type ModelUnloadTimeout,
  type OverlayPosition,
  type OverlayStyle,
  type PasteMethod,
  type RecordingRetentionPeriod,
  type TypingTool,
  type VadBackend,
} from "../../../shared/bindings";
import { osType } from "../../../shared/bridge";
import {
  ActionButton,
  ChoiceMenu,
  SettingRow,
  SettingSection,
  SettingsPageBody,
  Switch,
  SwitchRow,
  TextField,
  type DropdownOption,
} from "../../components/settings";
import { notify } from "../../stores/noticesStore";
import { settingsStore, useSettings } from "../../stores/settingsStore";
import { DetectorBadge } from "../general/LanguageSelector";
import { useLanguageDetector } from "../pageModels";
import {
  acceleratorOptions,
  acceleratorValue,
  autoSubmitChanges,
  autoSubmitShown,
  canAddCustomWord,
  cleanCustomWord,
  parseHistoryLimit,
  splitAccelerator,
  type AcceleratorOption,
  type AutoSubmitChoice,
} from "./advancedRules";

function safeOsType(): string {
  try {
    return osType();
  } catch {
    return "linux";
  }
}

const UNLOAD: ModelUnloadTimeout[] = ["never", "immediately", "min2", "min5", "min10", "min15", "hour1"];
const TYPING_TOOLS: Record<string, string> = {
  wtype: "wtype",
  kwtype: "kwtype",
  dotool: "dotool",
  ydotool: "ydotool",
  xdotool: "xdotool",
};
export const FRAMEWORK_SHORTCUTS_LABEL = "Desktop Global Shortcuts";

type Settings = ReturnType<typeof useSettings>;

function Menu({
  s,
  settingKey,
  title,
  description,
  options,
  value,
  onSelect,
  tooltipPosition,
}: {
  s: Settings;
  settingKey: string;
  title: string;
  description: string;
  options: DropdownOption[];
  value: string | undefined;
  onSelect?: (value: string) => void;
  tooltipPosition?: "top" | "bottom";
}) {
  return (
    <SettingRow title={title} description={description} tooltipPosition={tooltipPosition} grouped>
      <ChoiceMenu
        options={options}
        selectedValue={value}
        disabled={s.isUpdating(settingKey)}
        onSelect={onSelect ?? ((v) => void s.updateSetting(settingKey as never, v as never))}
      />
    </SettingRow>
  );
}

function Toggle({
  s,
  settingKey,
  labelKey,
  fallback,
  tooltipPosition,
  textKeys = ["label", "description"],
}: {
  s: Settings;
  settingKey: "start_hidden" | "autostart_enabled" | "show_tray_icon" | "experimental_enabled" | "vad_enabled" | "long_form_chunking" | "filler_word_removal_enabled" | "append_trailing_space" | "post_process_enabled" | "lazy_stream_close" | "airpods_mode";
  labelKey: string;
  fallback: boolean;
  tooltipPosition?: "top" | "bottom";
  textKeys?: [string, string];
}) {
  const { t } = useTranslation();
  return (
    <SwitchRow
      label={t(`${labelKey}.${textKeys[0]}`)}
      description={t(`${labelKey}.${textKeys[1]}`)}
      checked={(s.settings?.[settingKey] as boolean | undefined) ?? fallback}
      isUpdating={s.isUpdating(settingKey)}
      onChange={(enabled) => void s.updateSetting(settingKey, enabled)}
      tooltipPosition={tooltipPosition}
      grouped
    />
  );
}

function UnloadModel({ s }: { s: Settings }) {
  const { t } = useTranslation();
  const values = s.settings?.debug_mode ? [...UNLOAD, "sec15" as const] : UNLOAD;
  return (
    <SettingRow title={t("settings.advanced.modelUnload.title")} description={t("settings.advanced.modelUnload.description")} grouped>
      <ChoiceMenu
        options={values.map((v) => ({ value: v, label: t(`settings.advanced.modelUnload.options.${v}`) }))}
        selectedValue={s.settings?.model_unload_timeout ?? "never"}
        onSelect={(value) => {
          const timeout = value as ModelUnloadTimeout;
          commands
            .setModelUnloadTimeout(timeout)
            .then(() => s.updateSetting("model_unload_timeout", timeout))
            .catch((error) => console.error("Failed to set model unload timeout:", error));
        }}
      />
    </SettingRow>
  );
}

function PasteMethodRow({ s, os }: { s: Settings; os: string }) {
  const { t } = useTranslation();
  const method = s.settings?.paste_method ?? "ctrl_v";
  const mac = os === "macos";
  const options: DropdownOption[] = [
    { value: "ctrl_v", label: t("settings.advanced.pasteMethod.options.clipboard", { modifier: mac ? "Cmd" : t("keys.ctrl", { defaultValue: "Ctrl" }) }) },
  ];
  if (!mac || method === "direct") {
    options.push({ value: "direct", label: t("settings.advanced.pasteMethod.options.direct"), disabled: mac });
  }
  options.push({ value: "none", label: t("settings.advanced.pasteMethod.options.none") });
  if (os === "windows" || os === "linux") {
    options.push(
      { value: "ctrl_shift_v", label: t("settings.advanced.pasteMethod.options.clipboardCtrlShiftV") },
      { value: "shift_insert", label: t("settings.advanced.pasteMethod.options.clipboardShiftInsert") },
    );
  }
  if (os === "linux") options.push({ value: "external_script", label: t("settings.advanced.pasteMethod.options.externalScript") });
  return (
    <SettingRow
      title={t("settings.advanced.pasteMethod.title")}
      description={t("settings.advanced.pasteMethod.description")}
      tooltipPosition="bottom"
      grouped
    >
      <div className="flex flex-col items-end gap-2">
        <ChoiceMenu
          options={options}
          selectedValue={method}
          disabled={s.isUpdating("paste_method")}
          onSelect={(v) => void s.updateSetting("paste_method", v as PasteMethod)}
        />
        {method === "external_script" && (
          <TextField
            variant="compact"
            className="w-[200px]"
            aria-label={t("settings.advanced.pasteMethod.options.externalScript")}
            placeholder={t("settings.advanced.pasteMethod.externalScriptPlaceholder")}
            value={s.settings?.external_script_path ?? ""}
            onChange={(e) => void s.updateSetting("external_script_path", e.target.value)}
          />
        )}
      </div>
    </SettingRow>
  );
}

function TypingToolRow({ s }: { s: Settings }) {
  const { t } = useTranslation();
  const [tools, setTools] = useState<string[]>(["auto"]);
  useEffect(() => {
    commands
      .getAvailableTypingTools()
      .then(setTools)
      .catch((error) => {
        console.error("Failed to get available typing tools:", error);
        setTools(["auto"]);
      });
  }, []);
  return (
    <Menu
      s={s}
      settingKey="typing_tool"
      title={t("settings.advanced.typingTool.title")}
      description={t("settings.advanced.typingTool.description")}
      options={tools.map((tool) => ({
        value: tool,
        label: tool === "auto" ? t("settings.advanced.typingTool.options.auto") : (TYPING_TOOLS[tool] ?? tool),
      }))}
      value={s.settings?.typing_tool ?? "auto"}
      onSelect={(v) => void s.updateSetting("typing_tool", v as TypingTool)}
    />
  );
}

function AutoSubmitRow({ s, os }: { s: Settings; os: string }) {
  const { t } = useTranslation();
  const choose = async (choice: AutoSubmitChoice) => {
    for (const change of autoSubmitChanges(choice, s.settings?.auto_submit ?? false)) {
      await s.updateSetting(change.key, change.value as never);
    }
  };
  return (
    <SettingRow title={t("settings.advanced.autoSubmit.title")} description={t("settings.advanced.autoSubmit.description")} grouped>
      <ChoiceMenu
        options={[
          { value: "off", label: t("settings.advanced.autoSubmit.options.off") },
          { value: "enter", label: t("settings.advanced.autoSubmit.options.enter") },
          { value: "ctrl_enter", label: t("settings.advanced.autoSubmit.options.ctrlEnter") },
          {
            value: "cmd_enter",
            label: t(os === "macos" ? "settings.advanced.autoSubmit.options.cmdEnter" : "settings.advanced.autoSubmit.options.superEnter"),
          },
        ]}
        selectedValue={autoSubmitShown(s.settings)}
        disabled={s.isUpdating("auto_submit") || s.isUpdating("auto_submit_key")}
        onSelect={(v) => void choose(v as AutoSubmitChoice)}
      />
    </SettingRow>
  );
}

export function CustomWords({ s }: { s: Settings }) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const words = s.settings?.custom_words ?? [];
  const busy = s.isUpdating("custom_words");
  const cleaned = cleanCustomWord(text);
  const add = () => {
    if (!canAddCustomWord(cleaned) || busy) return;
    if (words.includes(cleaned)) {
      notify({ title: t("settings.advanced.customWords.duplicate", { word: cleaned }), level: "error" });
      return;
    }
    void s.updateSetting("custom_words", [...words, cleaned]);
    setText("");
  };
  return (
    <div>
      <SettingRow title={t("settings.advanced.customWords.title")} description={t("settings.advanced.customWords.description")} grouped>
        <div className="flex items-center gap-2">
          <TextField
            variant="compact"
            className="max-w-40"
            aria-label={t("settings.advanced.customWords.title")}
            placeholder={t("settings.advanced.customWords.placeholder")}
            value={text}
            disabled={busy}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter" || e.nativeEvent.isComposing || e.keyCode === 229) return;
              e.preventDefault();
              add();
            }}
          />
          <ActionButton size="sm" disabled={!canAddCustomWord(cleaned) || busy} onClick={add}>
            {t("settings.advanced.customWords.add")}
          </ActionButton>
        </div>
      </SettingRow>
      {words.length > 0 && (
        <div className="flex flex-wrap gap-1 px-4 pb-3">
          {words.map((word, index) => (
            <ActionButton
              key={`${word}-${index}`}
              variant="secondary"
              size="sm"
              disabled={busy}
              aria-label={t("settings.advanced.customWords.remove", { word })}
              onClick={() => void s.updateSetting("custom_words", words.filter((w) => w !== word))}
            >
              {word}
              <X size={12} aria-hidden="true" />
            </ActionButton>
          ))}
        </div>
      )}
    </div>
  );
}

// The limit is saved when the field is left or Enter is pressed, never while
// typing; text that is no whole number from 0 goes back to the saved value.
export function HistoryLimitRow({ s }: { s: Settings }) {
  const { t } = useTranslation();
  const saved = s.settings?.history_limit ?? 5;
  const [text, setText] = useState(String(saved));
  useEffect(() => setText(String(saved)), [saved]);
  const commit = () => {
    const value = parseHistoryLimit(text);
    if (value === null) {
      setText(String(saved));
      return;
    }
    setText(String(value));
    if (value !== saved) void s.updateSetting("history_limit", value);
  };
  return (
    <SettingRow title={t("settings.debug.historyLimit.title")} description={t("settings.debug.historyLimit.description")} grouped>
      <div className="flex items-center gap-2">
        <TextField
          type="number"
          variant="compact"
          className="w-20"
          min={0}
          max={1000}
          aria-label={t("settings.debug.historyLimit.title")}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit();
          }}
        />
        <span className="text-(length:--text-small)">{t("settings.debug.historyLimit.entries")}</span>
      </div>
    </SettingRow>
  );
}

function RetentionRow({ s }: { s: Settings }) {
  const { t } = useTranslation();
  const count = s.settings?.history_limit || 5;
  const options: { value: RecordingRetentionPeriod; label: string }[] = [
    { value: "never", label: t("settings.debug.recordingRetention.never") },
    { value: "preserve_limit", label: t("settings.debug.recordingRetention.preserveLimit", { count }) },
    { value: "days3", label: t("settings.debug.recordingRetention.days3") },
    { value: "weeks2", label: t("settings.debug.recordingRetention.weeks2") },
    { value: "months3", label: t("settings.debug.recordingRetention.months3") },
  ];
  return (
    <SettingRow
      title={t("settings.debug.recordingRetention.title")}
      description={t("settings.debug.recordingRetention.description")}
      grouped
    >
      <ChoiceMenu
        options={options}
        selectedValue={s.settings?.recording_retention_period ?? "never"}
        placeholder={t("settings.debug.recordingRetention.placeholder")}
        disabled={s.isUpdating("recording_retention_period")}
        onSelect={(v) => void s.updateSetting("recording_retention_period", v as RecordingRetentionPeriod)}
      />
    </SettingRow>
  );
}

export async function changeKeyboardImplementation(
  current: KeyboardImplementation,
  next: KeyboardImplementation,
  warning: string,
): Promise<void> {
  if (next === current) return;
  try {
    const answer = await commands.changeKeyboardImplementationSetting(next);
    if (answer.status === "error") {
      console.error("Failed to change keyboard implementation:", answer.error);
      notify({ title: answer.error, level: "error" });
      return;
    }
    if (answer.data.reset_bindings.length > 0) notify({ title: warning, level: "warning" });
    await settingsStore.getState().refreshSettings();
  } catch (error) {
    console.error("Failed to change keyboard implementation:", error);
    notify({ title: String(error), level: "error" });
  }
}

function KeyboardImplementationRow({ s, os }: { s: Settings; os: string }) {
  const { t } = useTranslation();
  const current = s.settings?.keyboard_implementation ?? "framework";
  const options: DropdownOption[] = [
    { value: "framework", label: FRAMEWORK_SHORTCUTS_LABEL },
    { value: "pello_keys", label: "Vumo Keys" },
  ];
  if (os === "linux") options.push({ value: "none", label: t("settings.advanced.pasteMethod.options.none") });
  return (
    <SettingRow
      title={t("settings.debug.keyboardImplementation.title")}
      description={t("settings.debug.keyboardImplementation.description")}
      grouped
    >
      <ChoiceMenu
        options={options}
        selectedValue={current}
        onSelect={(v) =>
          void changeKeyboardImplementation(current, v as KeyboardImplementation, t("settings.debug.keyboardImplementation.bindingsReset"))
        }
      />
    </SettingRow>
  );
}

function AccelerationRow({ s }: { s: Settings }) {
  const { t } = useTranslation();
  const [options, setOptions] = useState<AcceleratorOption[]>([]);
  useEffect(() => {
    commands
      .getAvailableAccelerators()
      .then((available) => setOptions(acceleratorOptions(available, t("settings.advanced.acceleration.gpuDevice.auto"))))
      .catch((error) => console.error("Failed to get available accelerators:", error));
    // The options are built once per visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const choose = async (value: string) => {
    const { accelerator, device } = splitAccelerator(value);
    await s.updateSetting("transcribe_gpu_device", device);
    await s.updateSetting("transcribe_accelerator", accelerator);
  };
  return (
    <SettingRow
      title={t("settings.advanced.acceleration.transcribe.title")}
      description={t("settings.advanced.acceleration.transcribe.description")}
      grouped
    >
      <ChoiceMenu
        options={options}
        selectedValue={acceleratorValue(s.settings, options)}
        disabled={s.isUpdating("transcribe_accelerator") || s.isUpdating("transcribe_gpu_device")}
        onSelect={(v) => void choose(v)}
      />
    </SettingRow>
  );
}

function LanguageDetectionRow({ s }: { s: Settings }) {
  const { t } = useTranslation();
  const detector = useLanguageDetector();
  const title = t("settings.advanced.languageDetection.title");
  const present = detector.downloaded === true || detector.downloading;
  const on = s.settings?.language_detection === "always" && present;
  const missing = detector.downloaded === false;
  const set = (mode: LanguageDetectionMode) => s.updateSetting("language_detection", mode);
  const toggle = async (enabled: boolean) => {
    if (enabled) {
      await set("always");
      if (missing) void detector.download().catch((error) => console.error("Failed to download the language detector:", error));
    } else {
      if (detector.downloading) detector.cancel();
      await set("when_needed");
    }
  };
  return (
    <SettingRow title={title} description={t("settings.advanced.languageDetection.description")} grouped>
      <div className="flex items-center gap-2">
        {missing && (
          <DetectorBadge
            detector={detector}
            hint={t(detector.downloading ? "settings.advanced.languageDetection.downloadingHint" : "settings.advanced.languageDetection.downloadHint")}
          />
        )}
        <Switch checked={on} label={title} disabled={s.isUpdating("language_detection")} onChange={(v) => void toggle(v)} />
      </div>
    </SettingRow>
  );
}

export function AdvancedPage() {
  const { t } = useTranslation();
  const s = useSettings();
  const os = safeOsType();
  const style = s.settings?.overlay_style ?? "live";
  const method = s.settings?.paste_method ?? "ctrl_v";

  return (
    <SettingsPageBody>
      <SettingSection title={t("settings.advanced.groups.app")}>
        <Toggle s={s} settingKey="start_hidden" labelKey="settings.advanced.startHidden" fallback={false} tooltipPosition="bottom" />
        <Toggle s={s} settingKey="autostart_enabled" labelKey="settings.advanced.autostart" fallback={false} />
        <Toggle s={s} settingKey="show_tray_icon" labelKey="settings.advanced.showTrayIcon" fallback={true} tooltipPosition="bottom" />
        <Menu
          s={s}
          settingKey="overlay_style"
          title={t("settings.advanced.overlay.style.title")}
          description={t("settings.advanced.overlay.style.description")}
          options={(["none", "minimal", "live"] as OverlayStyle[]).map((v) => ({ value: v, label: t(`settings.advanced.overlay.style.options.${v}`) }))}
          value={style}
        />
        {style !== "none" && (
          <Menu
            s={s}
            settingKey="overlay_position"
            title={t("settings.advanced.overlay.position.title")}
            description={t("settings.advanced.overlay.position.description")}
            options={(["bottom", "top"] as OverlayPosition[]).map((v) => ({ value: v, label: t(`settings.advanced.overlay.position.options.${v}`) }))}
            value={s.settings?.overlay_position === "top" ? "top" : "bottom"}
          />
        )}
        <UnloadModel s={s} />
        <Toggle s={s} settingKey="experimental_enabled" labelKey="settings.advanced.experimentalToggle" fallback={false} />
      </SettingSection>

      <SettingSection title={t("settings.advanced.groups.output")}>
        <PasteMethodRow s={s} os={os} />
        {os === "linux" && method === "direct" && <TypingToolRow s={s} />}
        <Menu
          s={s}
          settingKey="clipboard_handling"
          title={t("settings.advanced.clipboardHandling.title")}
          description={t("settings.advanced.clipboardHandling.description")}
          options={[
            { value: "dont_modify", label: t("settings.advanced.clipboardHandling.options.dontModify") },
            { value: "copy_to_clipboard", label: t("settings.advanced.clipboardHandling.options.copyToClipboard") },
          ]}
          value={s.settings?.clipboard_handling ?? "dont_modify"}
          onSelect={(v) => void s.updateSetting("clipboard_handling", v as ClipboardHandling)}
        />
        <AutoSubmitRow s={s} os={os} />
      </SettingSection>

      <SettingSection title={t("settings.advanced.groups.transcription")}>
        <Toggle s={s} settingKey="vad_enabled" labelKey="settings.advanced.voiceActivityDetection" fallback={true} textKeys={["title", "description"]} />
        <Toggle s={s} settingKey="long_form_chunking" labelKey="settings.advanced.longFormChunking" fallback={true} textKeys={["title", "description"]} />
        <Toggle s={s} settingKey="filler_word_removal_enabled" labelKey="settings.advanced.fillerWordRemoval" fallback={true} textKeys={["title", "description"]} />
        <CustomWords s={s} />
        <Toggle s={s} settingKey="append_trailing_space" labelKey="settings.debug.appendTrailingSpace" fallback={false} />
      </SettingSection>

      <SettingSection title={t("settings.advanced.groups.history")}>
        <HistoryLimitRow s={s} />
        <RetentionRow s={s} />
      </SettingSection>

      {s.settings?.experimental_enabled && (
        <SettingSection title={t("settings.advanced.groups.experimental")}>
          <Toggle s={s} settingKey="post_process_enabled" labelKey="settings.debug.postProcessingToggle" fallback={false} />
          <KeyboardImplementationRow s={s} os={os} />
          <AccelerationRow s={s} />
          <Toggle s={s} settingKey="lazy_stream_close" labelKey="settings.advanced.lazyStreamClose" fallback={false} />
          {os === "macos" && <Toggle s={s} settingKey="airpods_mode" labelKey="settings.advanced.airpodsMode" fallback={false} />}
          <Menu
            s={s}
            settingKey="vad_backend"
            title={t("settings.advanced.vadBackend.title")}
            description={t("settings.advanced.vadBackend.description")}
            options={(["silero", "earshot"] as VadBackend[]).map((v) => ({ value: v, label: t(`settings.advanced.vadBackend.options.${v}`) }))}
            value={s.settings?.vad_backend ?? "silero"}
          />
          <LanguageDetectionRow s={s} />
        </SettingSection>
      )}
    </SettingsPageBody>
  );
}
