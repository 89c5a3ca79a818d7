import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSettings, Notice } from "../../shared/bindings";
import { installMockBridge, type MockBridge } from "../../shared/testing/mockBridge";
import { addEventBus, settle, type EventBus } from "../testing/bridgeEvents";
import { createJobsStore, hasActiveJobs } from "./jobsStore";
import { createNoticesStore, noticesStore } from "./noticesStore";
import { createSettingsStore } from "./settingsStore";

let bridge: MockBridge;
let bus: EventBus;

beforeEach(() => {
  bridge = installMockBridge();
  bus = addEventBus(bridge);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  delete window.__VUMO_BRIDGE__;
  noticesStore.setState({ local: [], toasts: [], notices: [], panelOpen: false });
});

const sent = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

const BASE: AppSettings = {
  theme: "light",
  debug_mode: false,
  bindings: { transcribe: { id: "transcribe", name: "T", description: "", default_binding: "ctrl+space", current_binding: "ctrl+space" } } as AppSettings["bindings"],
};

async function loadedSettings(settings: AppSettings = BASE) {
  bridge.handlers.set("get_app_settings", () => structuredClone(settings));
  const store = createSettingsStore();
  await store.getState().refreshSettings();
  return store;
}

describe("settings store", () => {
  it("fills the device settings after a load and ends loading also on failure", async () => {
    const store = await loadedSettings();
    expect(store.getState().settings).toMatchObject({
      always_on_microphone: false,
      selected_microphone: "Default",
      clamshell_microphone: "Default",
      selected_output_device: "Default",
    });
    expect(store.getState().isLoading).toBe(false);

    bridge.handlers.set("get_app_settings", () => {
      throw new Error("bridge gone");
    });
    const failing = createSettingsStore();
    await failing.getState().refreshSettings();
    expect(failing.getState()).toMatchObject({ settings: null, isLoading: false });
  });

  it.each([
    ["selected_microphone", "Default", "set_selected_microphone", { deviceName: "default" }],
    ["selected_microphone", null, "set_selected_microphone", { deviceName: "default" }],
    ["selected_output_device", null, "set_selected_output_device", { deviceName: "default" }],
    ["clamshell_microphone", "Default", "set_clamshell_microphone", { deviceName: "default" }],
    ["clamshell_microphone", null, "set_clamshell_microphone", { deviceName: null }],
    ["selected_channel", 2, "set_selected_channel", { channel: 2 }],
    ["history_limit", 7, "update_history_limit", { limit: 7 }],
    ["debug_mode", true, "change_debug_mode_setting", { enabled: true }],
  ] as const)("sends %s = %j as %s %j", async (key, value, cmd, args) => {
    const store = await loadedSettings();
    bridge.handlers.set(cmd, () => null);
    await store.getState().updateSetting(key, value as never);
    expect(sent(cmd)).toEqual([args]);
    expect(store.getState().settings?.[key]).toEqual(value);
    expect(store.getState().isUpdating).toEqual({});
  });

  it("keeps the new value when an ordinary command answers with an error", async () => {
    const store = await loadedSettings();
    bridge.handlers.set("change_update_checks_setting", () => {
      throw "Update checks are locked";
    });
    await store.getState().updateSetting("update_checks_enabled", true);
    expect(store.getState().settings?.update_checks_enabled).toBe(true);
  });

  it.each([
    ["vad_backend", "silero", "change_vad_backend_setting", true],
    ["airpods_mode", true, "change_airpods_mode_setting", true],
    ["selected_channel", 1, "set_selected_channel", false],
    ["selected_microphone", "Desk Mic", "set_selected_microphone", true],
  ] as const)("rolls %s back on an error answer (notice: %s)", async (key, value, cmd, notice) => {
    const store = await loadedSettings({ ...BASE, vad_backend: "earshot", airpods_mode: false, selected_channel: null } as AppSettings);
    const before = store.getState().settings?.[key];
    bridge.handlers.set(cmd, () => {
      throw "Cannot change while recording";
    });
    await store.getState().updateSetting(key, value as never);
    expect(store.getState().settings?.[key]).toEqual(before);
    const titles = noticesStore.getState().local.map((n) => n.title);
    expect(titles).toEqual(notice ? ["Cannot change while recording"] : []);
    expect(store.getState().isUpdating).toEqual({});
  });

  it("restores the whole snapshot when the bridge throws", async () => {
    const store = await loadedSettings();
    bridge.handlers.set("change_debug_mode_setting", () => {
      throw new Error("bridge gone");
    });
    await store.getState().updateSetting("debug_mode", true);
    expect(store.getState().settings?.debug_mode).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Failed to update setting debug_mode:", expect.any(Error));
  });

  it("changes keys without a command locally and warns for unknown ones", async () => {
    const store = await loadedSettings();
    await store.getState().updateSetting("model_unload_timeout", "min5");
    expect(store.getState().settings?.model_unload_timeout).toBe("min5");
    expect(console.warn).toHaveBeenCalledWith("No handler for setting: model_unload_timeout");
    await store.getState().updateSetting("selected_model", "tiny");
    expect(console.warn).toHaveBeenCalledTimes(1);
  });

  it("resets only once the defaults are loaded", async () => {
    const store = await loadedSettings();
    bridge.handlers.set("change_theme_setting", () => null);
    await store.getState().resetSetting("theme");
    expect(sent("change_theme_setting")).toEqual([]);
    bridge.handlers.set("get_default_settings", () => ({ theme: "system" }));
    await store.getState().loadDefaultSettings();
    await store.getState().resetSetting("theme");
    expect(sent("change_theme_setting")).toEqual([{ theme: "system" }]);
  });

  it("restores a binding's text when the change is refused and passes the failure on", async () => {
    const store = await loadedSettings();
    bridge.handlers.set("change_binding", () => ({ success: false, binding: null, error: null }));
    await expect(store.getState().updateBinding("transcribe", "ctrl+k")).rejects.toThrow(
      "Failed to update binding",
    );
    expect(store.getState().settings?.bindings?.transcribe?.current_binding).toBe("ctrl+space");
    expect(store.getState().isUpdating).toEqual({});
  });

  it("forgets the provider's model and fetched list on a new base URL", async () => {
    const store = await loadedSettings();
    bridge.handlers.set("change_post_process_base_url_setting", () => null);
    bridge.handlers.set("change_post_process_model_setting", () => null);
    store.getState().setPostProcessModelOptions("custom", ["a", "b"]);
    await store.getState().updatePostProcessBaseUrl("custom", "http://127.0.0.1:8080/v1");
    expect(sent("change_post_process_model_setting")).toEqual([{ providerId: "custom", model: "" }]);
    expect(store.getState().postProcessModelOptions.custom).toEqual([]);
  });

  it("keeps the previous model list when a fetch fails", async () => {
    const store = await loadedSettings();
    store.getState().setPostProcessModelOptions("openai", ["gpt"]);
    bridge.handlers.set("fetch_post_process_models", () => {
      throw "401 Unauthorized";
    });
    await expect(store.getState().fetchPostProcessModels("openai")).resolves.toEqual([]);
    expect(store.getState().postProcessModelOptions.openai).toEqual(["gpt"]);
  });

  it("puts the default device first and drops the system's own default entry", async () => {
    const store = createSettingsStore();
    bridge.handlers.set("get_available_microphones", () => [
      { index: "0", name: "default", is_default: true },
      { index: "1", name: "USB Mic", is_default: false },
    ]);
    await store.getState().refreshAudioDevices();
    expect(store.getState().audioDevices.map((d) => d.name)).toEqual(["Default", "USB Mic"]);
    bridge.handlers.set("get_available_output_devices", () => {
      throw "no sound server";
    });
    await store.getState().refreshOutputDevices();
    expect(store.getState().outputDevices.map((d) => d.index)).toEqual(["default"]);
  });

  it("reloads on announced changes, the microphone list too for the microphone", async () => {
    let loads = 0;
    bridge.handlers.set("get_app_settings", () => ({ ...BASE, theme: loads++ ? "dark" : "light" }));
    bridge.handlers.set("get_default_settings", () => BASE);
    bridge.handlers.set("check_custom_sounds", () => ({ start: true, stop: false }));
    bridge.handlers.set("is_update_checks_locked", () => true);
    bridge.handlers.set("get_available_microphones", () => []);
    const store = createSettingsStore();
    await store.getState().initialize();
    await store.getState().initialize();
    expect(store.getState()).toMatchObject({ updateChecksLocked: true, customSounds: { start: true } });
    expect(bus.count("settings-changed")).toBe(1);
    bus.send("settings-changed", { setting: "selected_microphone", value: "USB" });
    await settle();
    expect(store.getState().settings?.theme).toBe("dark");
    expect(sent("get_available_microphones")).toHaveLength(1);
    bus.send("model-state-changed", { event_type: "unloaded" });
    await settle();
    expect(sent("get_available_microphones")).toHaveLength(1);
  });
});

describe("jobs store", () => {
  it("keeps queued and running jobs, drops finished and failed ones, subscribes once", async () => {
    const store = createJobsStore();
    await store.getState().initialize();
    await store.getState().initialize();
    expect(bus.count("transcription-job")).toBe(1);
    const job = (entry_id: number, status: object) => bus.send("transcription-job", { entry_id, status });
    job(4, { state: "queued" });
    job(4, { state: "running", percent: 0 });
    job(5, { state: "queued" });
    job(4, { state: "running", percent: 40 });
    expect(store.getState().jobs).toEqual({ 4: { state: "running", percent: 40 }, 5: { state: "queued" } });
    job(4, { state: "finished" });
    job(5, { state: "finished" });
    expect(hasActiveJobs(store.getState())).toBe(false);
    job(9, { state: "failed", error: "no audio" });
    expect(store.getState().jobs).toEqual({});
    expect(console.error).toHaveBeenCalledWith("Transcription of entry 9 failed:", {
      state: "failed",
      error: "no audio",
    });
  });
});

describe("notices store", () => {
  const dictation: Notice = { code: "PasteFailed", level: "error", source: "dictation", detail: null };
  const model: Notice = { code: "ModelLoadFailed", level: "error", source: "model", detail: "tiny" };

  it("prefers the first event over a later answer and toasts only raised notices", async () => {
    let answer!: (notices: Notice[]) => void;
    bridge.handlers.set("get_active_notices", () => new Promise((resolve) => (answer = resolve)));
    const store = createNoticesStore();
    const started = store.getState().initialize();
    await settle();
    bus.send("notices-changed", { notices: [dictation], raised: dictation });
    answer([model]);
    await started;
    expect(store.getState().notices).toEqual([dictation]);
    expect(store.getState().toasts).toEqual(["dictation"]);
  });

  it("does not toast notices active before the page loaded", async () => {
    bridge.handlers.set("get_active_notices", () => [model]);
    const store = createNoticesStore();
    await store.getState().initialize();
    expect(store.getState()).toMatchObject({ notices: [model], toasts: [] });
  });

  it("replaces local notices of the same id and keeps only keyed ones on hide", () => {
    const store = createNoticesStore();
    const { notify } = store.getState();
    notify({ title: "Could not read", detail: "a.wav" });
    notify({ title: "Download failed", key: "model-download:tiny" });
    notify({ title: "Could not read", detail: "a.wav" });
    expect(store.getState().local.map((n) => n.id)).toEqual(["Could not read|a.wav", "model-download:tiny"]);
    expect(store.getState().toasts).toHaveLength(2);
    store.getState().hide();
    expect(store.getState().local.map((n) => n.id)).toEqual(["model-download:tiny"]);
    expect(store.getState().toasts).toEqual([]);
  });

  it("keeps new notices out of the toasts while the panel is open and closes it when empty", async () => {
    bridge.handlers.set("get_active_notices", () => []);
    const store = createNoticesStore();
    await store.getState().initialize();
    store.getState().notify({ title: "Oops", key: "k" });
    store.getState().openPanel();
    expect(store.getState()).toMatchObject({ panelOpen: true, toasts: [] });
    bus.send("notices-changed", { notices: [dictation], raised: dictation });
    expect(store.getState().toasts).toEqual([]);
    bus.send("notices-changed", { notices: [], raised: null });
    store.getState().clearLocal("k");
    expect(store.getState().panelOpen).toBe(false);
  });

  // The tray's notice line shows only a title: choosing it opens the panel,
  // where the notice's explanation is.
  it("opens the panel when the tray's notice line is chosen", async () => {
    bridge.handlers.set("get_active_notices", () => [dictation]);
    const store = createNoticesStore();
    await store.getState().initialize();
    expect(store.getState().panelOpen).toBe(false);
    bus.send("show-notices", null);
    expect(store.getState().panelOpen).toBe(true);
  });

  it("asks the native side to dismiss without changing anything itself", async () => {
    bridge.handlers.set("get_active_notices", () => [dictation]);
    bridge.handlers.set("dismiss_notice", () => null);
    const store = createNoticesStore();
    await store.getState().initialize();
    store.getState().dismiss(dictation);
    expect(sent("dismiss_notice")).toEqual([{ source: "dictation", code: "PasteFailed" }]);
    expect(store.getState().notices).toEqual([dictation]);
  });
});
