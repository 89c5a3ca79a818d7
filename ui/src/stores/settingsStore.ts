// The main window's copy of the settings record and the lists the settings
// pages need beside it. Every change goes through an action here: the copy
// changes at once, the one command that stores the setting is called, and the
// old value comes back when that call fails. The native side stays the owner:
// the record is reloaded whenever it announces a change.

import { useEffect } from "react";
import { createStore, useStore } from "zustand";
import { commands, type AppSettings, type AudioDevice, type CustomSounds, type Result } from "../../shared/bindings";
import { listen } from "../../shared/bridge";
import { notify } from "./noticesStore";

export type SettingKey = keyof AppSettings;
type Bindings = NonNullable<AppSettings["bindings"]>;

export const DEFAULT_DEVICE: AudioDevice = { index: "default", name: "Default", is_default: true };

// The name a device list shows: the system default in the interface language.
export const deviceLabel = (device: AudioDevice, t: (key: string) => string): string =>
  device.index === DEFAULT_DEVICE.index && device.name === DEFAULT_DEVICE.name ? t("common.default") : device.name;

export interface SettingsState {
  settings: AppSettings | null;
  defaultSettings: AppSettings | null;
  isLoading: boolean;
  isUpdating: Record<string, boolean>;
  audioDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  customSounds: CustomSounds;
  postProcessModelOptions: Record<string, string[]>;
  updateChecksLocked: boolean | null;

  updateSetting<K extends SettingKey>(key: K, value: AppSettings[K]): Promise<void>;
  resetSetting(key: SettingKey): Promise<void>;
  updateBinding(id: string, binding: string): Promise<void>;
  resetBinding(id: string): Promise<void>;
  setPostProcessProvider(providerId: string): Promise<void>;
  updatePostProcessBaseUrl(providerId: string, baseUrl: string): Promise<void>;
  updatePostProcessApiFormat(providerId: string, apiFormat: "openai" | "anthropic"): Promise<void>;
  updatePostProcessApiKey(providerId: string, apiKey: string): Promise<void>;
  updatePostProcessModel(providerId: string, model: string): Promise<void>;
  fetchPostProcessModels(providerId: string): Promise<string[]>;
  setPostProcessModelOptions(providerId: string, models: string[]): void;
  refreshSettings(): Promise<void>;
  refreshAudioDevices(): Promise<void>;
  refreshOutputDevices(): Promise<void>;
  loadDefaultSettings(): Promise<void>;
  loadUpdateChecksLocked(): Promise<void>;
  checkCustomSounds(): Promise<void>;
  playTestSound(soundType: "start" | "stop"): Promise<void>;
  getSetting<K extends SettingKey>(key: K): AppSettings[K] | undefined;
  isUpdatingKey(updateKey: string): boolean;
  initialize(): Promise<void>;
}

// A command whose error answer fails the update; `notice` also tells the user.
interface Row {
  send(value: unknown): Promise<Result<unknown> | unknown>;
  errorFails?: boolean;
  notice?: boolean;
}

// The device settings store "Default" (or nothing) for the system default;
// the native side calls that "default".
const deviceName = (value: unknown) =>
  value === "Default" || value === null || value === undefined ? "default" : (value as string);

/* eslint-disable @typescript-eslint/no-explicit-any */
const v = (value: unknown) => value as any;

const KEY_TABLE: Partial<Record<SettingKey, Row>> & Record<string, Row> = {
  always_on_microphone: { send: (x) => commands.updateMicrophoneMode(v(x)) },
  audio_feedback: { send: (x) => commands.changeAudioFeedbackSetting(v(x)) },
  audio_feedback_volume: { send: (x) => commands.changeAudioFeedbackVolumeSetting(v(x)) },
  sound_theme: { send: (x) => commands.changeSoundThemeSetting(v(x)) },
  start_hidden: { send: (x) => commands.changeStartHiddenSetting(v(x)) },
  autostart_enabled: { send: (x) => commands.changeAutostartSetting(v(x)) },
  spoken_languages: { send: (x) => commands.changeSpokenLanguagesSetting(v(x)) },
  update_checks_enabled: { send: (x) => commands.changeUpdateChecksSetting(v(x)) },
  show_whats_new_on_update: { send: (x) => commands.changeShowWhatsNewOnUpdateSetting(v(x)) },
  whats_new_last_seen_version: { send: (x) => commands.changeWhatsNewLastSeenVersionSetting(v(x)) },
  shortcut_activation: { send: (x) => commands.changeShortcutActivationSetting(v(x)) },
  hold_threshold_ms: { send: (x) => commands.changeHoldThresholdMsSetting(v(x)) },
  // Refused while recording, or when the device cannot open: the microphone
  // in use stays, and the picker must show it.
  selected_microphone: { send: (x) => commands.setSelectedMicrophone(deviceName(x)), errorFails: true, notice: true },
  selected_channel: { send: (x) => commands.setSelectedChannel(v(x ?? null)), errorFails: true },
  clamshell_microphone: {
    send: (x) => commands.setClamshellMicrophone(x === "Default" ? "default" : v(x)),
  },
  selected_output_device: { send: (x) => commands.setSelectedOutputDevice(deviceName(x)) },
  recording_retention_period: { send: (x) => commands.updateRecordingRetentionPeriod(v(x)) },
  translate_to_english: { send: (x) => commands.changeTranslateToEnglishSetting(v(x)) },
  selected_language: { send: (x) => commands.changeSelectedLanguageSetting(v(x)) },
  overlay_position: { send: (x) => commands.changeOverlayPositionSetting(v(x)) },
  debug_mode: { send: (x) => commands.changeDebugModeSetting(v(x)) },
  custom_words: { send: (x) => commands.updateCustomWords(v(x)) },
  word_correction_threshold: { send: (x) => commands.changeWordCorrectionThresholdSetting(v(x)) },
  paste_delay_ms: { send: (x) => commands.changePasteDelayMsSetting(v(x)) },
  paste_delay_after_ms: { send: (x) => commands.changePasteDelayAfterMsSetting(v(x)) },
  reliable_paste: { send: (x) => commands.changeReliablePasteSetting(v(x)) },
  paste_method: { send: (x) => commands.changePasteMethodSetting(v(x)) },
  typing_tool: { send: (x) => commands.changeTypingToolSetting(v(x)) },
  external_script_path: { send: (x) => commands.changeExternalScriptPathSetting(v(x)) },
  clipboard_handling: { send: (x) => commands.changeClipboardHandlingSetting(v(x)) },
  auto_submit: { send: (x) => commands.changeAutoSubmitSetting(v(x)) },
  auto_submit_key: { send: (x) => commands.changeAutoSubmitKeySetting(v(x)) },
  history_limit: { send: (x) => commands.updateHistoryLimit(v(x)) },
  post_process_enabled: { send: (x) => commands.changePostProcessEnabledSetting(v(x)) },
  post_process_selected_prompt_id: { send: (x) => commands.setPostProcessSelectedPrompt(v(x)) },
  mute_while_recording: { send: (x) => commands.changeMuteWhileRecordingSetting(v(x)) },
  append_trailing_space: { send: (x) => commands.changeAppendTrailingSpaceSetting(v(x)) },
  log_level: { send: (x) => commands.setLogLevel(v(x)) },
  app_language: { send: (x) => commands.changeAppLanguageSetting(v(x)) },
  theme: { send: (x) => commands.changeThemeSetting(v(x)) },
  experimental_enabled: { send: (x) => commands.changeExperimentalEnabledSetting(v(x)) },
  lazy_stream_close: { send: (x) => commands.changeLazyStreamCloseSetting(v(x)) },
  airpods_mode: { send: (x) => commands.changeAirpodsModeSetting(v(x)), errorFails: true, notice: true },
  overlay_style: { send: (x) => commands.changeOverlayStyleSetting(v(x)) },
  vad_enabled: { send: (x) => commands.changeVadEnabledSetting(v(x)) },
  long_form_chunking: { send: (x) => commands.changeLongFormChunkingSetting(v(x)) },
  vad_backend: { send: (x) => commands.changeVadBackendSetting(v(x)), errorFails: true, notice: true },
  filler_word_removal_enabled: { send: (x) => commands.changeFillerWordRemovalEnabledSetting(v(x)) },
  chinese_script: { send: (x) => commands.changeChineseScriptSetting(v(x)) },
  show_tray_icon: { send: (x) => commands.changeShowTrayIconSetting(v(x)) },
  transcribe_accelerator: { send: (x) => commands.changeTranscribeAcceleratorSetting(v(x)) },
  transcribe_gpu_device: { send: (x) => commands.changeTranscribeGpuDevice(v(x)) },
  extra_recording_buffer_ms: { send: (x) => commands.changeExtraRecordingBufferSetting(v(x)) },
  language_detection: { send: (x) => commands.changeLanguageDetectionSetting(v(x)) },
  language_detection_window_secs: { send: (x) => commands.changeLanguageDetectionWindowSetting(v(x)) },
};
/* eslint-enable @typescript-eslint/no-explicit-any */

export const SETTING_KEYS_WITH_COMMANDS = Object.keys(KEY_TABLE);

function isErrorResult(answer: unknown): answer is { status: "error"; error: string } {
  return (
    typeof answer === "object" && answer !== null && (answer as { status?: unknown }).status === "error"
  );
}

function withFills(settings: AppSettings): AppSettings {
  return {
    ...settings,
    always_on_microphone: settings.always_on_microphone ?? false,
    selected_microphone: settings.selected_microphone ?? "Default",
    clamshell_microphone: settings.clamshell_microphone ?? "Default",
    selected_output_device: settings.selected_output_device ?? "Default",
  };
}

function deviceList(devices: AudioDevice[]): AudioDevice[] {
  return [DEFAULT_DEVICE, ...devices.filter((d) => d.name !== "Default" && d.name !== "default")];
}

class UpdateFailed extends Error {}

export function createSettingsStore() {
  // The event subscriptions are made once, whoever starts `initialize`.
  let subscribed = false;
  return createStore<SettingsState>()((set, get) => {
    const mark = (key: string) => set((s) => ({ isUpdating: { ...s.isUpdating, [key]: true } }));
    const unmark = (key: string) =>
      set((s) => {
        const isUpdating = { ...s.isUpdating };
        delete isUpdating[key];
        return { isUpdating };
      });
    const setOptions = (providerId: string, models: string[]) =>
      set((s) => ({ postProcessModelOptions: { ...s.postProcessModelOptions, [providerId]: models } }));
    const patch = (fields: Partial<AppSettings>) =>
      set((s) => (s.settings ? { settings: { ...s.settings, ...fields } } : s));
    const setBindingText = (id: string, text: string) =>
      set((s) => {
        const binding = s.settings?.bindings?.[id];
        if (!s.settings || !binding) return s;
        const bindings: Bindings = { ...s.settings.bindings, [id]: { ...binding, current_binding: text } };
        return { settings: { ...s.settings, bindings } };
      });

    return {
      settings: null,
      defaultSettings: null,
      isLoading: true,
      isUpdating: {},
      audioDevices: [],
      outputDevices: [],
      customSounds: { start: false, stop: false },
      postProcessModelOptions: {},
      updateChecksLocked: null,

      async updateSetting(key, value) {
        const snapshot = get().settings;
        mark(key);
        patch({ [key]: value } as Partial<AppSettings>);
        try {
          const row = KEY_TABLE[key];
          if (!row) {
            if (key !== "bindings" && key !== "selected_model") {
              console.warn(`No handler for setting: ${key}`);
            }
            return;
          }
          const answer = await row.send(value);
          if (row.errorFails && isErrorResult(answer)) {
            if (row.notice) notify({ title: answer.error, level: "error" });
            throw new UpdateFailed(answer.error);
          }
        } catch (error) {
          const shown = error instanceof UpdateFailed ? error.message : error;
          console.error(`Failed to update setting ${key}:`, shown);
          if (snapshot) set({ settings: snapshot });
        } finally {
          unmark(key);
        }
      },

      async resetSetting(key) {
        const defaults = get().defaultSettings;
        if (!defaults || defaults[key] === undefined) return;
        await get().updateSetting(key, defaults[key]);
      },

      async updateBinding(id, binding) {
        const updateKey = `binding_${id}`;
        const previous = get().settings?.bindings?.[id]?.current_binding ?? "";
        mark(updateKey);
        setBindingText(id, binding);
        try {
          let failure: string | null = null;
          try {
            const answer = await commands.changeBinding(id, binding);
            if (answer.status === "error") failure = answer.error;
            else if (!answer.data.success) failure = answer.data.error || "Failed to update binding";
          } catch (error) {
            failure = error instanceof Error ? error.message : String(error);
          }
          if (failure !== null) {
            console.error(`Failed to update binding ${id}:`, failure);
            if (previous !== "") setBindingText(id, previous);
            throw new Error(failure);
          }
        } finally {
          unmark(updateKey);
        }
      },

      async resetBinding(id) {
        const updateKey = `binding_${id}`;
        mark(updateKey);
        try {
          await commands.resetBinding(id);
          await get().refreshSettings();
        } catch (error) {
          console.error(`Failed to reset binding ${id}:`, error);
        } finally {
          unmark(updateKey);
        }
      },

      async setPostProcessProvider(providerId) {
        const previous = get().settings?.post_process_provider_id ?? null;
        mark("post_process_provider_id");
        patch({ post_process_provider_id: providerId });
        setOptions(providerId, []);
        try {
          await commands.setPostProcessProvider(providerId);
          await get().refreshSettings();
        } catch (error) {
          console.error("Failed to set post-process provider:", error);
          if (previous !== null) patch({ post_process_provider_id: previous });
        } finally {
          unmark("post_process_provider_id");
        }
      },

      async updatePostProcessBaseUrl(providerId, baseUrl) {
        const updateKey = `post_process_base_url:${providerId}`;
        mark(updateKey);
        try {
          const stored = await commands.changePostProcessBaseUrlSetting(providerId, baseUrl);
          if (stored.status === "error") {
            console.error("Failed to persist base URL:", stored.error);
            return;
          }
          // A new address forgets the model chosen at the old one.
          const reset = await commands.changePostProcessModelSetting(providerId, "");
          if (reset.status === "error") {
            console.error("Failed to reset model setting:", reset.error);
            return;
          }
          setOptions(providerId, []);
          await get().refreshSettings();
        } catch (error) {
          console.error("Failed to update post-process base URL:", error);
        } finally {
          unmark(updateKey);
        }
      },

      async updatePostProcessApiFormat(providerId, apiFormat) {
        const updateKey = `post_process_api_format:${providerId}`;
        setOptions(providerId, []);
        mark(updateKey);
        try {
          const answer = await commands.changePostProcessApiFormatSetting(providerId, apiFormat);
          if (answer.status === "error") {
            console.error("Failed to update API format:", answer.error);
            return;
          }
          await get().refreshSettings();
        } catch (error) {
          console.error("Failed to update post-process API format:", error);
        } finally {
          unmark(updateKey);
        }
      },

      async updatePostProcessApiKey(providerId, apiKey) {
        setOptions(providerId, []);
        await updatePostProcessSetting("api_key", providerId, apiKey);
      },

      async updatePostProcessModel(providerId, model) {
        await updatePostProcessSetting("model", providerId, model);
      },

      async fetchPostProcessModels(providerId) {
        const updateKey = `post_process_models_fetch:${providerId}`;
        mark(updateKey);
        try {
          const answer = await commands.fetchPostProcessModels(providerId);
          if (answer.status === "error") {
            console.error("Failed to fetch models:", answer.error);
            return [];
          }
          setOptions(providerId, answer.data);
          return answer.data;
        } catch (error) {
          console.error("Failed to fetch models:", error);
          return [];
        } finally {
          unmark(updateKey);
        }
      },

      setPostProcessModelOptions(providerId, models) {
        setOptions(providerId, models);
      },

      async refreshSettings() {
        try {
          const answer = await commands.getAppSettings();
          if (answer.status === "ok") set({ settings: withFills(answer.data) });
          else console.error("Failed to load settings:", answer.error);
        } catch (error) {
          console.error("Failed to load settings:", error);
        } finally {
          set({ isLoading: false });
        }
      },

      async refreshAudioDevices() {
        try {
          const answer = await commands.getAvailableMicrophones();
          set({ audioDevices: answer.status === "ok" ? deviceList(answer.data) : [DEFAULT_DEVICE] });
        } catch (error) {
          console.error("Failed to load audio devices:", error);
          set({ audioDevices: [DEFAULT_DEVICE] });
        }
      },

      async refreshOutputDevices() {
        try {
          const answer = await commands.getAvailableOutputDevices();
          set({ outputDevices: answer.status === "ok" ? deviceList(answer.data) : [DEFAULT_DEVICE] });
        } catch (error) {
          console.error("Failed to load output devices:", error);
          set({ outputDevices: [DEFAULT_DEVICE] });
        }
      },

      async loadDefaultSettings() {
        try {
          const answer = await commands.getDefaultSettings();
          if (answer.status === "ok") set({ defaultSettings: answer.data });
          else console.error("Failed to load default settings:", answer.error);
        } catch (error) {
          console.error("Failed to load default settings:", error);
        }
      },

      async loadUpdateChecksLocked() {
        try {
          set({ updateChecksLocked: await commands.isUpdateChecksLocked() });
        } catch (error) {
          console.error("Failed to check update checks lock state:", error);
          set({ updateChecksLocked: false });
        }
      },

      async checkCustomSounds() {
        try {
          set({ customSounds: await commands.checkCustomSounds() });
        } catch (error) {
          console.error("Failed to check custom sounds:", error);
        }
      },

      async playTestSound(soundType) {
        try {
          await commands.playTestSound(soundType);
        } catch (error) {
          console.error(`Failed to play test sound (${soundType}):`, error);
        }
      },

      getSetting(key) {
        return get().settings?.[key];
      },

      isUpdatingKey(updateKey) {
        return get().isUpdating[updateKey] === true;
      },

      async initialize() {
        const state = get();
        await Promise.all([
          state.loadDefaultSettings(),
          state.refreshSettings(),
          state.checkCustomSounds(),
          state.loadUpdateChecksLocked(),
        ]);
        if (subscribed) return;
        subscribed = true;
        try {
          await listen("model-state-changed", () => void get().refreshSettings());
          await listen<{ setting?: string }>("settings-changed", ({ payload }) => {
            void get().refreshSettings();
            if (payload?.setting === "selected_microphone") void get().refreshAudioDevices();
          });
        } catch (error) {
          console.error("Failed to listen for settings changes:", error);
        }
      },
    };

    // Shared by the API key and model actions.
    async function updatePostProcessSetting(kind: "api_key" | "model", providerId: string, value: string) {
      const updateKey = `post_process_${kind}:${providerId}`;
      mark(updateKey);
      try {
        if (kind === "api_key") await commands.changePostProcessApiKeySetting(providerId, value);
        else await commands.changePostProcessModelSetting(providerId, value);
        await get().refreshSettings();
      } catch (error) {
        console.error(`Failed to update post-process ${kind.replace("_", " ")}:`, error);
      } finally {
        unmark(updateKey);
      }
    }
  });
}

export const settingsStore = createSettingsStore();

export function useSettingsStore<T>(select: (state: SettingsState) => T): T {
  return useStore(settingsStore, select);
}

// The settings and actions for a component, which is drawn again on every
// change of the store. The first component created while the settings are
// loading starts the store.
export function useSettings() {
  const state = useStore(settingsStore);
  useEffect(() => {
    if (settingsStore.getState().isLoading) void settingsStore.getState().initialize();
  }, []);
  return {
    settings: state.settings,
    isLoading: state.isLoading,
    isUpdating: state.isUpdatingKey,
    audioDevices: state.audioDevices,
    outputDevices: state.outputDevices,
    audioFeedbackEnabled: state.settings?.audio_feedback ?? false,
    postProcessModelOptions: state.postProcessModelOptions,
    updateChecksLocked: state.updateChecksLocked,
    updateSetting: state.updateSetting,
    resetSetting: state.resetSetting,
    refreshSettings: state.refreshSettings,
    refreshAudioDevices: state.refreshAudioDevices,
    refreshOutputDevices: state.refreshOutputDevices,
    updateBinding: state.updateBinding,
    resetBinding: state.resetBinding,
    getSetting: state.getSetting,
    setPostProcessProvider: state.setPostProcessProvider,
    updatePostProcessBaseUrl: state.updatePostProcessBaseUrl,
    updatePostProcessApiFormat: state.updatePostProcessApiFormat,
    updatePostProcessApiKey: state.updatePostProcessApiKey,
    updatePostProcessModel: state.updatePostProcessModel,
    fetchPostProcessModels: state.fetchPostProcessModels,
  };
}
