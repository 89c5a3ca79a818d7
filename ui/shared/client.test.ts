import { afterEach, describe, expect, it, vi } from "vitest";
import { commands, events } from "./bindings";
import { Channel, listen, once, windowHandle } from "./bridge";
import { installMockBridge } from "./testing/mockBridge";

afterEach(() => {
  delete window.__VUMO_BRIDGE__;
});

describe("command results", () => {
  it("has one method per native command", () => {
    expect(Object.keys(commands)).toHaveLength(135);
    expect(typeof commands.dismissOverlayNotice).toBe("function");
  });

  it("wraps a value as ok and a native error text as data", async () => {
    installMockBridge({
      get_app_dir_path: () => "/home/u/.local/share/com.vumo.dictation",
      get_log_dir_path: () => {
        throw "Failed to resolve the log directory";
      },
    });
    await expect(commands.getAppDirPath()).resolves.toEqual({
      status: "ok",
      data: "/home/u/.local/share/com.vumo.dictation",
    });
    await expect(commands.getLogDirPath()).resolves.toEqual({
      status: "error",
      error: "Failed to resolve the log directory",
    });
  });

  it("wraps a command that only acts as ok with null", async () => {
    installMockBridge({ change_theme_setting: () => null });
    await expect(commands.changeThemeSetting("dark")).resolves.toEqual({
      status: "ok",
      data: null,
    });
  });

  it("re-throws failures of the bridge itself from wrapped commands", async () => {
    const boom = new TypeError("bridge went away");
    installMockBridge({
      get_app_settings: () => {
        throw boom;
      },
    });
    await expect(commands.getAppSettings()).rejects.toBe(boom);
    delete window.__VUMO_BRIDGE__;
    await expect(commands.getAppSettings()).rejects.toThrow(/bridge is not available/);
  });

  it("lets a plain command's rejection reach the caller unchanged", async () => {
    const rejection = { reason: "notices unavailable" };
    installMockBridge({
      get_active_notices: () => {
        throw rejection;
      },
      is_portable: () => true,
    });
    await expect(commands.getActiveNotices()).rejects.toBe(rejection);
    await expect(commands.isPortable()).resolves.toBe(true);
  });

  it("sends exactly the camelCase argument keys, with null for absent values", async () => {
    const bridge = installMockBridge();
    for (const cmd of [
      "initialize_shortcuts",
      "change_external_script_path_setting",
      "set_selected_channel",
      "get_history_entries",
      "change_post_process_base_url_setting",
      "run_keyboard_diagnostic",
      "get_audio_file_path",
      "cancel_operation",
    ]) {
      bridge.handlers.set(cmd, () => null);
    }
    await commands.initializeShortcuts();
    await commands.changeExternalScriptPathSetting(null);
    await commands.setSelectedChannel(null);
    await commands.getHistoryEntries(null, 30);
    await commands.changePostProcessBaseUrlSetting("custom", "http://127.0.0.1:8080/v1");
    await commands.runKeyboardDiagnostic(5);
    await commands.getAudioFilePath("vumo-1700000000.wav");
    await commands.cancelOperation();
    expect(bridge.calls).toEqual([
      { cmd: "initialize_shortcuts", args: {} },
      { cmd: "change_external_script_path_setting", args: { path: null } },
      { cmd: "set_selected_channel", args: { channel: null } },
      { cmd: "get_history_entries", args: { cursor: null, limit: 30 } },
      {
        cmd: "change_post_process_base_url_setting",
        args: { providerId: "custom", baseUrl: "http://127.0.0.1:8080/v1" },
      },
      { cmd: "run_keyboard_diagnostic", args: { durationSecs: 5 } },
      { cmd: "get_audio_file_path", args: { fileName: "vumo-1700000000.wav" } },
      { cmd: "cancel_operation", args: {} },
    ]);
  });

  it("keeps concurrent calls independent when they complete out of order", async () => {
    const resolvers: Record<string, (v: unknown) => void> = {};
    installMockBridge({
      get_app_dir_path: () => new Promise((r) => (resolvers.app = r)),
      get_log_dir_path: () => new Promise((r) => (resolvers.log = r)),
    });
    const app = commands.getAppDirPath();
    const log = commands.getLogDirPath();
    await vi.waitFor(() => expect(Object.keys(resolvers)).toHaveLength(2));
    resolvers.log("/logs");
    resolvers.app("/app");
    await expect(log).resolves.toEqual({ status: "ok", data: "/logs" });
    await expect(app).resolves.toEqual({ status: "ok", data: "/app" });
  });
});

describe("events", () => {
  function eventBridge(label = "main") {
    let eventId = 40;
    return installMockBridge(
      {
        "plugin:event|listen": () => ++eventId,
        "plugin:event|unlisten": () => null,
        "plugin:event|emit": () => null,
        "plugin:event|emit_to": () => null,
      },
      label,
    );
  }

  it("registers a listener, delivers records and unlistens in order", async () => {
    const bridge = eventBridge();
    const seen: unknown[] = [];
    const unlisten = await listen<string>("theme-changed", (e) => seen.push(e.payload));
    const listenCall = bridge.calls[0];
    expect(listenCall.cmd).toBe("plugin:event|listen");
    expect(listenCall.args).toMatchObject({ event: "theme-changed", target: { kind: "Any" } });
    const callbackId = listenCall.args.handler as number;
    bridge.deliver(callbackId, { event: "theme-changed", id: 41, payload: "dark" });
    expect(seen).toEqual(["dark"]);

    await unlisten();
    expect(bridge.callbacks.has(callbackId)).toBe(false);
    expect(bridge.calls[1]).toEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "theme-changed", eventId: 41 },
    });
  });

  it("once unlistens before its handler runs and ignores later deliveries", async () => {
    const bridge = eventBridge();
    const order: string[] = [];
    bridge.handlers.set("plugin:event|unlisten", () => {
      order.push("unlisten");
      return null;
    });
    await once<number>("models-updated", () => order.push("handler"));
    const callbackId = bridge.calls[0].args.handler as number;
    bridge.deliver(callbackId, { event: "models-updated", id: 41, payload: null });
    expect(bridge.callbacks.has(callbackId)).toBe(false);
    await vi.waitFor(() => expect(order).toEqual(["unlisten", "handler"]));
  });

  it("typed events listen by name and bind to a window when given one", async () => {
    const bridge = eventBridge();
    const texts: string[] = [];
    await events.streamTextEvent.listen((e) => texts.push(e.payload.committed));
    await events.noticesChanged(windowHandle("recording_overlay")).listen(() => undefined);
    await events.recordingStateEvent.emit({ phase: "started" });
    expect(bridge.calls.map((c) => [c.cmd, c.args.event, c.args.target])).toEqual([
      ["plugin:event|listen", "stream-text-event", { kind: "Any" }],
      ["plugin:event|listen", "notices-changed", { kind: "AnyLabel", label: "recording_overlay" }],
      ["plugin:event|emit", "recording-state-event", undefined],
    ]);
    expect(bridge.calls[2].args.payload).toEqual({ phase: "started" });
    bridge.deliver(bridge.calls[0].args.handler as number, {
      event: "stream-text-event",
      id: 41,
      payload: { committed: "hello", tentative: "wor" },
    });
    expect(texts).toEqual(["hello"]);
  });
});

describe("channels", () => {
  it("delivers messages in index order whatever order they arrive in", () => {
    const bridge = installMockBridge();
    const got: number[] = [];
    const channel = new Channel<number>((m) => got.push(m));
    expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":"__CHANNEL__:${channel.id}"}`);
    bridge.deliver(channel.id, { index: 1, message: 11 });
    bridge.deliver(channel.id, { index: 2, message: 12 });
    expect(got).toEqual([]);
    bridge.deliver(channel.id, { index: 0, message: 10 });
    expect(got).toEqual([10, 11, 12]);
  });

  it("applies an early end only after the messages before it", () => {
    const bridge = installMockBridge();
    const got: string[] = [];
    const channel = new Channel<string>((m) => got.push(m));
    bridge.deliver(channel.id, { index: 2, end: true });
    bridge.deliver(channel.id, { index: 1, message: "b" });
    expect(bridge.callbacks.has(channel.id)).toBe(true);
    bridge.deliver(channel.id, { index: 0, message: "a" });
    expect(got).toEqual(["a", "b"]);
    expect(bridge.callbacks.has(channel.id)).toBe(false);
  });

  it("ends at once on an end at the next expected index", () => {
    const bridge = installMockBridge();
    const channel = new Channel<string>();
    bridge.deliver(channel.id, { index: 0, end: true });
    expect(bridge.callbacks.has(channel.id)).toBe(false);
  });
});
