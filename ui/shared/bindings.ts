// Typed command client and typed events.
//
// Hand-written for now; it will be generated from the native command
// collection. It keeps the form that generation produces, so the generated
// file can replace this one without touching its callers:
//   - one method per command, named in camelCase after the snake_case command,
//     with positional parameters in the order of the command's argument keys;
//   - the argument object holds exactly those keys (camelCase), null standing
//     for an absent optional value; a command without parameters sends {};
//   - commands whose native handler can fail return Result (wrapped), the
//     others return their value directly (plain).
// Only the commands the pages use so far are listed.

import { invoke } from "./bridge";
import { typedEvent, wrapped, type Result } from "./client";

export type { Result } from "./client";

// ---------------------------------------------------------------------------
// Records

export type Theme = "system" | "light" | "dark";

export interface ShortcutBinding {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
}

// The settings record; only the members the pages read so far are typed.
export interface AppSettings {
  theme?: Theme;
  app_language?: string;
  bindings?: Record<string, ShortcutBinding>;
  [key: string]: unknown;
}

export interface BindingResponse {
  success: boolean;
  binding: ShortcutBinding | null;
  error: string | null;
}

export type NoticeSource = "dictation" | "file" | "model";

export interface Notice {
  source: NoticeSource;
  code: string;
  [key: string]: unknown;
}

export interface PaginatedHistory {
  entries: unknown[];
  has_more: boolean;
  [key: string]: unknown;
}

export interface HistoryUpdatePayload {
  action: "added" | "updated" | "deleted" | "toggled";
  entry?: unknown;
  id?: number;
}

export interface NoticesChanged {
  notices: Notice[];
  raised: Notice | null;
}

export interface RecordingStateEvent {
  phase: "started" | "locked" | "stopped" | "cancelled";
}

export interface StreamPhaseEvent {
  phase: "listening" | "working";
  kind?: "transcribing" | "polishing";
}

export interface StreamTextEvent {
  committed: string;
  tentative: string;
}

export interface TranscriptionCompleteEvent {
  outcome: "typed" | "empty" | "silent" | "failed";
  audio_seconds: number;
  wait_seconds: number;
}

export interface TranscriptionJob {
  [key: string]: unknown;
}

// ---------------------------------------------------------------------------
// Commands

export const commands = {
  async changeBinding(id: string, binding: string): Promise<Result<BindingResponse>> {
    return wrapped(invoke("change_binding", { id, binding }));
  },
  async resetBinding(id: string): Promise<Result<BindingResponse>> {
    return wrapped(invoke("reset_binding", { id }));
  },
  async initializeShortcuts(): Promise<Result<null>> {
    return wrapped(invoke("initialize_shortcuts", {}));
  },
  async initializeInputSimulation(): Promise<Result<null>> {
    return wrapped(invoke("initialize_input_simulation", {}));
  },
  async runKeyboardDiagnostic(durationSecs: number): Promise<Result<unknown>> {
    return wrapped(invoke("run_keyboard_diagnostic", { durationSecs }));
  },
  async changeThemeSetting(theme: Theme): Promise<Result<null>> {
    return wrapped(invoke("change_theme_setting", { theme }));
  },
  async changeExternalScriptPathSetting(path: string | null): Promise<Result<null>> {
    return wrapped(invoke("change_external_script_path_setting", { path }));
  },
  async changePostProcessBaseUrlSetting(
    providerId: string,
    baseUrl: string,
  ): Promise<Result<null>> {
    return wrapped(invoke("change_post_process_base_url_setting", { providerId, baseUrl }));
  },
  async getAppSettings(): Promise<Result<AppSettings>> {
    return wrapped(invoke("get_app_settings", {}));
  },
  async getDefaultSettings(): Promise<Result<AppSettings>> {
    return wrapped(invoke("get_default_settings", {}));
  },
  async getAppDirPath(): Promise<Result<string>> {
    return wrapped(invoke("get_app_dir_path", {}));
  },
  async getLogDirPath(): Promise<Result<string>> {
    return wrapped(invoke("get_log_dir_path", {}));
  },
  async openAppDataDir(): Promise<Result<null>> {
    return wrapped(invoke("open_app_data_dir", {}));
  },
  async openLogDir(): Promise<Result<null>> {
    return wrapped(invoke("open_log_dir", {}));
  },
  async cancelOperation(): Promise<void> {
    await invoke("cancel_operation", {});
  },
  async isPortable(): Promise<boolean> {
    return invoke("is_portable", {});
  },
  async isUpdateChecksLocked(): Promise<boolean> {
    return invoke("is_update_checks_locked", {});
  },
  async setSelectedChannel(channel: number | null): Promise<Result<null>> {
    return wrapped(invoke("set_selected_channel", { channel }));
  },
  async getAudioFilePath(fileName: string): Promise<Result<string>> {
    return wrapped(invoke("get_audio_file_path", { fileName }));
  },
  async getHistoryEntries(cursor: number | null, limit: number): Promise<Result<PaginatedHistory>> {
    return wrapped(invoke("get_history_entries", { cursor, limit }));
  },
  async getActiveNotices(): Promise<Notice[]> {
    return invoke("get_active_notices", {});
  },
  async dismissNotice(source: NoticeSource, code: string): Promise<void> {
    await invoke("dismiss_notice", { source, code });
  },
  async dismissOverlayNotice(): Promise<void> {
    await invoke("dismiss_overlay_notice", {});
  },
};

// ---------------------------------------------------------------------------
// Typed events

export const events = {
  historyUpdatePayload: typedEvent<HistoryUpdatePayload>("history-update-payload"),
  noticesChanged: typedEvent<NoticesChanged>("notices-changed"),
  recordingStateEvent: typedEvent<RecordingStateEvent>("recording-state-event"),
  streamPhaseEvent: typedEvent<StreamPhaseEvent>("stream-phase-event"),
  streamTextEvent: typedEvent<StreamTextEvent>("stream-text-event"),
  transcriptionCompleteEvent: typedEvent<TranscriptionCompleteEvent>(
    "transcription-complete-event",
  ),
  transcriptionJob: typedEvent<TranscriptionJob>("transcription-job"),
};
