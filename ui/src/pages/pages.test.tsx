import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "../../shared/i18n";
import type { AppSettings, HistoryEntry } from "../../shared/bindings";
import { installMockBridge, type MockBridge } from "../../shared/testing/mockBridge";
import { noticesStore } from "../stores/noticesStore";
import { settingsStore } from "../stores/settingsStore";
import { addEventBus, settle } from "../testing/bridgeEvents";
import { changeKeyboardImplementation, CustomWords, HistoryLimitRow } from "./advanced/AdvancedPage";
import { DebugPage } from "./debug/DebugPage";
import { readFileSync } from "node:fs";
import { openFileDialog } from "../../shared/dialog";
import { MicrophonePicker } from "./general/SoundSection";
import { DEFAULT_DEVICE } from "../stores/settingsStore";
import { EntryRow, HistoryPage, mediaDialogOptions, useHistoryEntries } from "./history/HistoryPage";
import { importFiles, pendingReads } from "./history/importFiles";
import { PostProcessPage } from "./postprocess/PostProcessPage";

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge();
  addEventBus(bridge);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  delete window.__VUMO_BRIDGE__;
  noticesStore.setState({ local: [], toasts: [], notices: [], panelOpen: false });
  settingsStore.setState({ settings: null, isLoading: true, isUpdating: {}, postProcessModelOptions: {} });
});

const sent = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const noticeTitles = () => noticesStore.getState().local.map((n) => n.title);

function useSettingsRecord(settings: AppSettings) {
  let current = structuredClone(settings);
  bridge.handlers.set("get_app_settings", () => structuredClone(current));
  settingsStore.setState({ settings: structuredClone(settings), isLoading: false });
  return (next: AppSettings) => (current = structuredClone(next));
}

const entry = (id: number): HistoryEntry => ({
  id,
  file_name: `vumo-${id}.wav`,
  timestamp: 1765700000 + id,
  saved: false,
  title: "",
  transcription_text: `entry ${id}`,
  post_processed_text: null,
  post_process_prompt: null,
  post_process_requested: false,
  source_name: null,
  language: null,
  language_source: null,
});
const range = (from: number, to: number) => Array.from({ length: from - to + 1 }, (_, i) => entry(from - i));

describe("history page", () => {
  it("loads pages by cursor once at a time and skips entries it already has", async () => {
    bridge.handlers.set("get_history_entries", (args) =>
      args.cursor === null ? { entries: range(60, 31), has_more: true } : { entries: range(31, 2), has_more: false },
    );
    const { result } = renderHook(() => useHistoryEntries());
    await act(settle);
    expect(sent("get_history_entries")).toEqual([{ cursor: null, limit: 30 }]);
    expect(result.current).toMatchObject({ loading: false, hasMore: true });

    await act(async () => {
      await Promise.all([result.current.loadMore(), result.current.loadMore()]);
    });
    expect(sent("get_history_entries")).toEqual([
      { cursor: null, limit: 30 },
      { cursor: 31, limit: 30 },
    ]);
    expect(result.current.entries.map((e) => e.id)).toEqual(range(60, 2).map((e) => e.id));
    expect(result.current.hasMore).toBe(false);
  });

  // A mark or a deletion the history could not store (a cleanup holding the
  // database too long, say) is undone on screen and told with its reason.
  it("puts back and tells a delete or a keep mark that failed, with the reason", async () => {
    let refuse: (e: unknown) => void = () => undefined;
    bridge.handlers.set("get_history_entries", () => ({ entries: range(3, 1), has_more: false }));
    bridge.handlers.set("delete_history_entry", () => new Promise((_, reject) => (refuse = reject)));
    bridge.handlers.set("toggle_history_entry_saved", () => null);
    const { result } = renderHook(() => useHistoryEntries());
    await act(settle);

    let pending: Promise<boolean> = Promise.resolve(true);
    await act(async () => {
      pending = result.current.remove(2);
      await settle();
    });
    expect(result.current.entries.map((e) => e.id)).toEqual([3, 1]);
    await act(async () => {
      refuse("database is locked");
      await settle();
    });
    expect(await pending).toBe(false);
    expect(result.current.entries.map((e) => e.id)).toEqual([3, 2, 1]);
    expect(sent("get_history_entries")).toHaveLength(2);
    expect(noticesStore.getState().local).toMatchObject([
      { title: i18n.t("settings.history.deleteError"), detail: "database is locked", level: "error" },
    ]);

    await act(() => result.current.toggleSaved(3));
    expect(result.current.entries[0].saved).toBe(true);
    expect(noticesStore.getState().local).toHaveLength(1);
    // An error answer of the command, and a failure of the bridge itself.
    bridge.handlers.set("toggle_history_entry_saved", () => {
      throw "database is locked";
    });
    await act(() => result.current.toggleSaved(3));
    expect(result.current.entries[0].saved).toBe(true);
    bridge.handlers.set("toggle_history_entry_saved", () => {
      throw new Error("bridge gone");
    });
    await act(() => result.current.toggleSaved(1));
    expect(result.current.entries[2].saved).toBe(false);
    expect(noticesStore.getState().local.slice(0, 2)).toMatchObject([
      { title: i18n.t("settings.history.saveError"), detail: "Error: bridge gone", level: "error" },
      { title: i18n.t("settings.history.saveError"), detail: "database is locked", level: "error" },
    ]);
    expect(noticesStore.getState().toasts).toHaveLength(3);
  });

  it("offers play and re-transcribe only for rows with a recording, and says when none was saved", async () => {
    const without = { ...entry(2), file_name: "" };
    const { container } = render(
      <>
        {[entry(3), without].map((e) => (
          <EntryRow key={e.id} entry={e} job={undefined} onToggleSaved={() => undefined} onDelete={() => undefined} />
        ))}
      </>,
    );
    await act(settle);
    const row = (id: number) => container.querySelector(`[data-entry="${id}"]`) as HTMLElement;
    expect(row(3)).not.toBeNull();
    expect(row(2)).not.toBeNull();
    const labels = (el: HTMLElement) => [...el.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") ?? b.textContent);
    expect(labels(row(3))).toContain(i18n.t("settings.history.retranscribe"));
    expect(labels(row(3))).toContain("Play");
    expect(labels(row(2))).not.toContain(i18n.t("settings.history.retranscribe"));
    expect(labels(row(2))).not.toContain("Play");
    expect(row(2).textContent).toContain(i18n.t("settings.history.recordingNotSaved"));
    expect(row(3).textContent).not.toContain(i18n.t("settings.history.recordingNotSaved"));
  });

  it("shows a history that cannot be read as an error, never as an empty history", async () => {
    bridge.handlers.set("get_history_entries", () => {
      throw "database disk image is malformed";
    });
    bridge.handlers.set("get_active_jobs", () => []);
    render(<HistoryPage />);
    await act(settle);
    expect(screen.getByRole("alert").textContent).toContain(i18n.t("settings.history.loadError"));
    expect(screen.getByRole("alert").textContent).toContain("database disk image is malformed");
    expect(screen.queryByText(i18n.t("settings.history.empty"))).toBeNull();
  });

  it("asks the native dialog for several audio and video files in the shape it reads", async () => {
    // The same arguments the native dialog's test reads (platform/shell/plugins).
    const shared = JSON.parse(readFileSync(`${__dirname}/../../shared/testdata/history-media-dialog.json`, "utf8"));
    bridge.handlers.set("plugin:dialog|open", () => ["/music/a.mp3", "/music/b.wav"]);
    expect(await openFileDialog(mediaDialogOptions("Choose Audio or Video Files to Transcribe", "Audio and video"))).toEqual(["/music/a.mp3", "/music/b.wav"]);
    bridge.handlers.set("plugin:dialog|open", () => null);
    expect(await openFileDialog(mediaDialogOptions("Choose Audio or Video Files to Transcribe", "Audio and video"))).toEqual([]);
    expect(sent("plugin:dialog|open")).toEqual([shared, shared]);
  });

  it("shows pending reads newest first until each file answers, and names a file without audio", async () => {
    const answers = new Map<string, (v: unknown) => void>();
    const failures = new Map<string, (e: unknown) => void>();
    bridge.handlers.set(
      "transcribe_file",
      (args) =>
        new Promise((resolve, reject) => {
          answers.set(args.path as string, resolve);
          failures.set(args.path as string, reject);
        }),
    );
    const done = importFiles(["/music/a.mp3", "C:\\rec\\b.wav"]);
    expect(pendingReads.getState().reads.map((r) => r.name)).toEqual(["b.wav", "a.mp3"]);
    await settle();
    answers.get("/music/a.mp3")?.(entry(1));
    await settle();
    expect(pendingReads.getState().reads.map((r) => r.name)).toEqual(["b.wav"]);
    failures.get("C:\\rec\\b.wav")?.("no audio stream");
    expect(await done).toBe(1);
    expect(pendingReads.getState().reads).toEqual([]);
    expect(noticesStore.getState().local).toMatchObject([
      {
        id: "file:C:\\rec\\b.wav",
        title: "Couldn't read audio from b.wav.",
        detail: "no audio stream",
        level: "error",
        kept: true,
      },
    ]);
  });
});

describe("advanced page", () => {
  const fakeSettings = (history_limit?: number) => {
    const updateSetting = vi.fn(async () => undefined);
    return {
      s: { settings: { history_limit }, isUpdating: () => false, updateSetting } as never,
      updateSetting,
    };
  };

  it("saves the history limit on Enter or when the field is left, never while typing", () => {
    const { s, updateSetting } = fakeSettings(5);
    render(<HistoryLimitRow s={s} />);
    const field = screen.getByRole("spinbutton", { name: "History Limit" });
    fireEvent.change(field, { target: { value: "2" } });
    fireEvent.change(field, { target: { value: "25" } });
    expect(updateSetting).not.toHaveBeenCalled();
    fireEvent.keyDown(field, { key: "Enter" });
    expect(updateSetting).toHaveBeenCalledWith("history_limit", 25);

    fireEvent.change(field, { target: { value: "1200" } });
    fireEvent.blur(field);
    expect(updateSetting).toHaveBeenLastCalledWith("history_limit", 1200);

    updateSetting.mockClear();
    fireEvent.change(field, { target: { value: "" } });
    fireEvent.blur(field);
    expect(updateSetting).not.toHaveBeenCalled();
    expect((field as HTMLInputElement).value).toBe("5");
    fireEvent.change(field, { target: { value: "5" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(updateSetting).not.toHaveBeenCalled();
  });

  it("refuses a custom word already in the list and adds a cleaned new one", () => {
    const updateSetting = vi.fn(async () => undefined);
    const s = { settings: { custom_words: ["Vumo"] }, isUpdating: () => false, updateSetting } as never;
    render(<CustomWords s={s} />);
    const field = screen.getByRole("textbox", { name: "Custom Words" });
    fireEvent.change(field, { target: { value: ' "Vumo" ' } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(updateSetting).not.toHaveBeenCalled();
    expect(noticeTitles()).toEqual(['"Vumo" already exists']);
    fireEvent.change(field, { target: { value: "Vumo  Cloud" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(updateSetting).toHaveBeenCalledWith("custom_words", ["Vumo", "Vumo Cloud"]);
    fireEvent.click(screen.getByRole("button", { name: "Remove Vumo" }));
    expect(updateSetting).toHaveBeenLastCalledWith("custom_words", []);
  });

  it("changes the keyboard implementation only to a new value and reports reset bindings", async () => {
    useSettingsRecord({ keyboard_implementation: "framework" });
    bridge.handlers.set("change_keyboard_implementation_setting", () => ({ success: true, reset_bindings: ["cancel"] }));
    await changeKeyboardImplementation("framework", "framework", "reset");
    expect(sent("change_keyboard_implementation_setting")).toEqual([]);
    await changeKeyboardImplementation("framework", "pello_keys", "reset");
    expect(sent("change_keyboard_implementation_setting")).toEqual([{ implementation: "pello_keys" }]);
    expect(sent("get_app_settings")).toHaveLength(1);
    expect(noticesStore.getState().local).toMatchObject([{ title: "reset", level: "warning" }]);

    bridge.handlers.set("change_keyboard_implementation_setting", () => {
      throw "pello-keys needs the input group";
    });
    await changeKeyboardImplementation("framework", "pello_keys", "reset");
    expect(noticesStore.getState().local[0]).toMatchObject({ title: "pello-keys needs the input group", level: "error" });
  });
});

describe("debug page", () => {
  it("leaves the log level alone when the level in force is chosen, and shows the lock", async () => {
    useSettingsRecord({ log_level: "info", update_checks_enabled: true });
    settingsStore.setState({ updateChecksLocked: true });
    bridge.handlers.set("check_custom_sounds", () => ({ start: false, stop: false }));
    bridge.handlers.set("is_laptop", () => false);
    bridge.handlers.set("set_log_level", () => null);
    const onPreview = vi.fn();
    render(<DebugPage onPreviewOnboarding={onPreview} />);
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Info" }));
    fireEvent.click(screen.getByRole("option", { name: "Info" }));
    expect(sent("set_log_level")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Info" }));
    fireEvent.click(screen.getByRole("option", { name: "Trace" }));
    await act(settle);
    expect(sent("set_log_level")).toEqual([{ level: "trace" }]);

    const updates = screen.getByRole("switch", { name: "Check for Updates" }) as HTMLInputElement;
    expect([updates.checked, updates.disabled]).toEqual([false, true]);
    fireEvent.click(screen.getByRole("button", { name: "Choose a screen" }));
    fireEvent.click(screen.getByRole("option", { name: "Try it" }));
    expect(onPreview).toHaveBeenCalledWith("try");
    expect(screen.queryByText("Clamshell Microphone")).toBeNull();
  });

  it("offers the reliable paste on Linux, off by default", async () => {
    useSettingsRecord({});
    bridge.handlers.set("check_custom_sounds", () => ({ start: false, stop: false }));
    bridge.handlers.set("is_laptop", () => false);
    bridge.handlers.set("change_reliable_paste_setting", () => null);
    render(<DebugPage onPreviewOnboarding={vi.fn()} />);
    await act(settle);
    const reliable = screen.getByRole("switch", { name: "Reliable Paste (Beta)" }) as HTMLInputElement;
    expect(reliable.checked).toBe(false);
    fireEvent.click(reliable);
    await act(settle);
    expect(sent("change_reliable_paste_setting")).toEqual([{ enabled: true }]);
  });
});

describe("post process page", () => {
  const SETTINGS: AppSettings = {
    post_process_providers: [
      { id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1" },
      { id: "groq", label: "Groq", base_url: "https://api.groq.com/openai/v1" },
      { id: "custom", label: "Custom", base_url: "http://localhost:11434/v1", allow_base_url_edit: true },
    ],
    post_process_provider_id: "openai",
    post_process_api_keys: { openai: "sk-1" },
    post_process_models: { openai: "gpt-4o-mini" },
    post_process_prompts: [{ id: "p1", name: "Polish", prompt: "Fix ${output}" }],
    post_process_selected_prompt_id: "p1",
  };

  beforeEach(() => {
    for (const cmd of [
      "set_post_process_provider",
      "change_post_process_api_key_setting",
      "change_post_process_base_url_setting",
      "change_post_process_model_setting",
      "set_post_process_selected_prompt",
      "update_post_process_prompt",
    ]) {
      bridge.handlers.set(cmd, () => null);
    }
    bridge.handlers.set("fetch_post_process_models", () => ["m1", "m2"]);
  });

  const choose = async (button: string, option: string) => {
    fireEvent.click(screen.getByRole("button", { name: button }));
    fireEvent.click(screen.getByRole("option", { name: option }));
    await act(settle);
  };

  it("fetches a provider's models on choosing it only when it has a key", async () => {
    const setRecord = useSettingsRecord(SETTINGS);
    render(<PostProcessPage />);
    setRecord({ ...SETTINGS, post_process_provider_id: "groq" });
    await choose("OpenAI", "Groq");
    expect(sent("set_post_process_provider")).toEqual([{ providerId: "groq" }]);
    expect(sent("fetch_post_process_models")).toEqual([]);

    const key = screen.getByLabelText("API Key") as HTMLInputElement;
    expect(key.type).toBe("password");
    fireEvent.change(key, { target: { value: " gsk-2 " } });
    expect(sent("change_post_process_api_key_setting")).toEqual([]);
    setRecord({ ...SETTINGS, post_process_provider_id: "groq", post_process_api_keys: { openai: "sk-1", groq: "gsk-2" } });
    fireEvent.blur(key);
    await act(settle);
    expect(sent("change_post_process_api_key_setting")).toEqual([{ providerId: "groq", apiKey: "gsk-2" }]);

    setRecord({ ...SETTINGS, post_process_api_keys: { openai: "sk-1", groq: "gsk-2" } });
    await choose("Groq", "OpenAI");
    expect(sent("fetch_post_process_models")).toEqual([{ providerId: "openai" }]);
  });

  it("saves a changed custom base URL once, trimmed, when the field is left", async () => {
    const custom = { ...SETTINGS, post_process_provider_id: "custom" };
    useSettingsRecord(custom);
    render(<PostProcessPage />);
    const url = screen.getByLabelText("Base URL");
    fireEvent.change(url, { target: { value: " http://localhost:11434/v1 " } });
    fireEvent.blur(url);
    fireEvent.change(url, { target: { value: "http://gpu-box:8000/v1 " } });
    fireEvent.blur(url);
    await act(settle);
    expect(sent("change_post_process_base_url_setting")).toEqual([{ providerId: "custom", baseUrl: "http://gpu-box:8000/v1" }]);
    expect(sent("change_post_process_model_setting")).toEqual([{ providerId: "custom", model: "" }]);
  });

  it("creates a prompt and selects it, updates a changed one, and keeps the last one", async () => {
    const setRecord = useSettingsRecord(SETTINGS);
    const created = { id: "p2", name: "Bullets", prompt: "List ${output}" };
    bridge.handlers.set("add_post_process_prompt", () => {
      setRecord({ ...SETTINGS, post_process_prompts: [...SETTINGS.post_process_prompts!, created] });
      return created;
    });
    render(<PostProcessPage />);
    expect((screen.getByRole("button", { name: "Delete Prompt" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.change(screen.getByLabelText("Prompt Label"), { target: { value: "Polished " } });
    fireEvent.click(screen.getByRole("button", { name: "Update Prompt" }));
    await act(settle);
    expect(sent("update_post_process_prompt")).toEqual([{ id: "p1", name: "Polished", prompt: "Fix ${output}" }]);

    fireEvent.click(screen.getByRole("button", { name: "Create New Prompt" }));
    const create = screen.getByRole("button", { name: "Create Prompt" }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText("Prompt Label"), { target: { value: " Bullets " } });
    expect(create.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Prompt Instructions"), { target: { value: "List ${output}\n" } });
    fireEvent.click(create);
    await act(settle);
    expect(sent("add_post_process_prompt")).toEqual([{ name: "Bullets", prompt: "List ${output}" }]);
    expect(sent("set_post_process_selected_prompt")).toEqual([{ id: "p2" }]);
    expect(screen.queryByRole("button", { name: "Create Prompt" })).toBeNull();
    expect((screen.getByRole("button", { name: "Delete Prompt" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("device choices", () => {
  afterEach(async () => {
    await i18n.changeLanguage("en");
  });

  it("names the system default in the interface language and saves it as before", async () => {
    useSettingsRecord({ selected_microphone: "Default" });
    bridge.handlers.set("get_available_microphones", () => [{ index: "1", name: "USB Mic", is_default: false }]);
    bridge.handlers.set("set_selected_microphone", () => null);
    settingsStore.setState({ audioDevices: [DEFAULT_DEVICE, { index: "1", name: "USB Mic", is_default: false }] });
    await act(async () => {
      await i18n.changeLanguage("de");
    });
    render(<MicrophonePicker />);
    const button = screen.getByRole("button", { name: "Standard" });
    fireEvent.click(button);
    await act(settle);
    fireEvent.click(screen.getByRole("option", { name: "USB Mic" }));
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "USB Mic" }));
    await act(settle);
    fireEvent.click(screen.getByRole("option", { name: "Standard" }));
    await act(settle);
    expect(sent("set_selected_microphone")).toEqual([{ deviceName: "USB Mic" }, { deviceName: "default" }]);
  });

  it("keeps showing the microphone in use and says why when the choice is refused", async () => {
    useSettingsRecord({ selected_microphone: "Default" });
    bridge.handlers.set("get_available_microphones", () => [{ index: "1", name: "USB Mic", is_default: false }]);
    bridge.handlers.set("set_selected_microphone", () => {
      throw "Failed to update selected device: Cannot change the microphone while recording";
    });
    settingsStore.setState({ audioDevices: [DEFAULT_DEVICE, { index: "1", name: "USB Mic", is_default: false }] });
    const picked = vi.fn();
    render(<MicrophonePicker onPicked={picked} />);
    fireEvent.click(screen.getByRole("button", { name: "Default" }));
    await act(settle);
    fireEvent.click(screen.getByRole("option", { name: "USB Mic" }));
    await act(settle);
    screen.getByRole("button", { name: "Default" });
    expect(settingsStore.getState().settings?.selected_microphone).toBe("Default");
    expect(noticeTitles()).toEqual(["Failed to update selected device: Cannot change the microphone while recording"]);
    expect(picked).toHaveBeenCalledOnce();
  });
});
