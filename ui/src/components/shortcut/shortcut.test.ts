import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSettings } from "../../../shared/bindings";
import { installMockBridge, type MockBridge } from "../../../shared/testing/mockBridge";
import { addEventBus, settle, type EventBus } from "../../testing/bridgeEvents";
import { noticesStore } from "../../stores/noticesStore";
import { settingsStore } from "../../stores/settingsStore";
import { ShortcutCapture } from "./capture";
import i18n from "../../../shared/i18n";
import { formatBinding, isModifiersOnly, keycapLabels, keycapText, keyNameFromEvent, type KeyTranslate } from "./keys";

describe("key names and binding texts", () => {
  it.each([
    [{ code: "F5" }, "linux", "f5"],
    [{ code: "KeyA" }, "linux", "a"],
    [{ code: "Digit7" }, "linux", "7"],
    [{ code: "Numpad3" }, "linux", "numpad 3"],
    [{ code: "AltLeft" }, "macos", "option"],
    [{ code: "MetaRight" }, "windows", "super"],
    [{ code: "Slash" }, "linux", "/"],
    [{ code: "IntlBackslash" }, "linux", "intlbackslash"],
    [{ key: "Meta" }, "windows", "win"],
    [{ key: " " }, "linux", "space"],
    [{ key: "Left Shift" }, "linux", "shift"],
    [{ keyCode: 42 }, "linux", "unknown-42"],
  ] as const)("%j on %s is %s", (event, os, name) => {
    expect(keyNameFromEvent(event, os)).toBe(name);
  });

  it("shows bindings and keycaps", () => {
    expect(formatBinding("ctrl+shift+space")).toBe("Ctrl + Shift + Space");
    expect(formatBinding("shift_left+a")).toBe("Left Shift + A");
    expect(formatBinding("capslock+f5+numpad 5+;")).toBe("Caps Lock + F5 + Numpad 5 + ;");
    expect(keycapLabels("shift_left+a", "windows")).toEqual(["Shift", "A"]);
    expect(keycapLabels("ctrl+option+command+k", "macos")).toEqual(["⌃", "⌥", "⌘", "K"]);
    expect([isModifiersOnly("ctrl+alt"), isModifiersOnly("ctrl+a"), isModifiersOnly("")]).toEqual([true, false, false]);
  });

  it("names the keys in the interface language", async () => {
    await i18n.loadLanguages(["de", "ja"]);
    const inLanguage = (code: string): KeyTranslate => {
      const t = i18n.getFixedT(code);
      return (key, options) => t(key, options);
    };
    const en = inLanguage("en");
    expect(formatBinding("ctrl+shift+space", en)).toBe("Ctrl + Shift + Space");
    expect(formatBinding("shift_left+capslock+numpad 5+escape", en)).toBe("Left Shift + Caps Lock + Numpad 5 + Escape");
    const de = inLanguage("de");
    expect(formatBinding("ctrl+shift+space", de)).toBe("Strg + Umschalt + Leertaste");
    expect(formatBinding("shift_left+f5+a", de)).toBe("Umschalt links + F5 + A");
    expect(keycapLabels("ctrl+super+space", "linux", de)).toEqual(["Strg", "⊞", "Leertaste"]);
    const ja = inLanguage("ja");
    expect(keycapText("ctrl+space", "linux", ja)).toBe("Ctrl + スペース");
    // macOS keeps its symbols in every language.
    expect(keycapLabels("ctrl+shift+k", "macos", de)).toEqual(["⌃", "⇧", "K"]);
  });
});

describe("shortcut capture", () => {
  let bridge: MockBridge;
  let bus: EventBus;
  const press = (type: "keydown" | "keyup", code: string, key = "") =>
    window.dispatchEvent(new KeyboardEvent(type, { code, key, cancelable: true }));
  const cmds = () => bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:"));

  beforeEach(() => {
    bridge = installMockBridge({
      suspend_all_bindings: () => null,
      resume_all_bindings: () => null,
      start_pello_keys_recording: () => null,
      stop_pello_keys_recording: () => null,
      change_binding: ({ binding }) =>
        binding === "esc"
          ? { success: false, binding: null, error: "Escape can't be a shortcut" }
          : binding === "ctrl+space"
            ? { success: false, binding: null, error: "Failed to register shortcut: Shortcut 'ctrl+space' is already in use" }
            : binding === "ctrl+alt+k"
              ? { success: false, binding: null, error: "Couldn't register shortcut 'ctrl+alt+k': held by another program" }
              : { success: true, binding: null, error: null },
    });
    bus = addEventBus(bridge);
    settingsStore.setState({
      settings: {
        keyboard_implementation: "framework",
        bindings: { transcribe: { id: "transcribe", name: "T", description: "", default_binding: "ctrl+space", current_binding: "ctrl+space" } },
      } as AppSettings,
    });
    noticesStore.setState({ local: [], toasts: [] });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });
  afterEach(() => settingsStore.setState({ settings: null }));

  const binding = () => settingsStore.getState().settings?.bindings?.transcribe?.current_binding;

  it("records in the page with modifiers first and resumes the bindings", async () => {
    const done = vi.fn();
    const capture = new ShortcutCapture("transcribe", "linux", { onDone: done });
    expect(await capture.start()).toBe(true);
    expect(await capture.start()).toBe(false);
    press("keydown", "KeyA");
    press("keydown", "ControlLeft");
    expect(capture.partial).toBe("a+ctrl");
    press("keyup", "KeyA");
    press("keyup", "ControlLeft");
    await settle();
    expect(binding()).toBe("ctrl+a");
    expect(cmds()).toEqual(["suspend_all_bindings", "change_binding", "resume_all_bindings"]);
    expect(done).toHaveBeenCalledTimes(1);
    expect(capture.capturing).toBe(false);
  });

  it("refuses an invalid combination: the old binding stays and a notice tells why", async () => {
    const capture = new ShortcutCapture("transcribe", "linux");
    await capture.start();
    press("keydown", "Escape", "Escape");
    press("keyup", "Escape", "Escape");
    await settle();
    await settle();
    expect(binding()).toBe("ctrl+space");
    expect(noticesStore.getState().local.map((n) => n.title)).toEqual(["Failed to set shortcut: Escape can't be a shortcut"]);
    expect(cmds()).toContain("resume_all_bindings");
  });

  it("a refused combination is named as the shortcut rows show it, and a clash says with which shortcut", async () => {
    const pressChord = async (capture: ShortcutCapture, codes: string[]) => {
      await capture.start();
      for (const code of codes) press("keydown", code);
      for (const code of [...codes].reverse()) press("keyup", code);
      await settle();
      await settle();
    };
    await pressChord(new ShortcutCapture("transcribe_with_post_process", "linux"), ["ControlLeft", "Space"]);
    await pressChord(new ShortcutCapture("transcribe_with_post_process", "linux"), ["ControlLeft", "AltLeft", "KeyK"]);
    // Newest first.
    expect(noticesStore.getState().local.map((n) => n.title)).toEqual([
      "Failed to set shortcut: Couldn't register shortcut Ctrl + Alt + K: held by another program",
      "Ctrl + Space is already used for “Transcribe Shortcut”.",
    ]);
  });

  it("Escape cancels when asked; an inert capture calls nothing", async () => {
    const capture = new ShortcutCapture("transcribe", "linux", { escapeCancels: true });
    await capture.start();
    press("keydown", "Escape", "Escape");
    expect(capture.capturing).toBe(false);
    expect(cmds()).toEqual(["suspend_all_bindings", "resume_all_bindings"]);

    bridge.calls.length = 0;
    const inert = new ShortcutCapture("transcribe", "linux", { inert: true });
    await inert.start();
    press("keydown", "ShiftLeft");
    press("keydown", "Space");
    press("keyup", "Space");
    press("keyup", "ShiftLeft");
    await settle();
    expect(cmds()).toEqual([]);
    expect(binding()).toBe("ctrl+space");
  });

  it("native recording commits the last keyed or modifiers-only combination", async () => {
    settingsStore.setState({ settings: { ...settingsStore.getState().settings, keyboard_implementation: "pello_keys" } });
    const capture = new ShortcutCapture("transcribe", "linux");
    await capture.start();
    await settle();
    const send = (modifiers: string[], key: string | null, down: boolean, hotkey: string) =>
      bus.send("pello-keys-event", { modifiers, key, is_key_down: down, hotkey_string: hotkey });
    send(["ctrl"], null, true, "ctrl");
    send(["ctrl", "alt"], null, true, "ctrl+alt");
    send(["alt"], null, false, "alt");
    send([], null, false, "");
    await settle();
    expect(binding()).toBe("ctrl+alt");
    expect(cmds()).toEqual(["start_pello_keys_recording", "change_binding", "stop_pello_keys_recording"]);

    await capture.start();
    await settle();
    send(["ctrl", "shift"], "space", true, "ctrl+shift+space");
    send(["ctrl", "shift"], "space", false, "ctrl+shift");
    await settle();
    expect(binding()).toBe("ctrl+shift+space");
  });

  it.each([
    ["framework", "suspend_all_bindings", "Failed to suspend bindings:"],
    ["framework", "resume_all_bindings", "Failed to resume bindings:"],
    ["pello_keys", "stop_pello_keys_recording", "Failed to stop key recording:"],
  ] as const)("with %s, a refused %s is logged and the capture still ends", async (implementation, command, line) => {
    settingsStore.setState({
      settings: { ...settingsStore.getState().settings, keyboard_implementation: implementation },
    });
    bridge.handlers.set(command, () => {
      throw "the keyboard service is gone";
    });
    const done = vi.fn();
    const capture = new ShortcutCapture("transcribe", "linux", { onDone: done });
    expect(await capture.start()).toBe(true);
    capture.cancel();
    await settle();
    expect(console.error).toHaveBeenCalledWith(line, "the keyboard service is gone");
    expect(done).toHaveBeenCalledTimes(1);
    expect(capture.capturing).toBe(false);
  });

  it.each([
    ["the keyboard hook", "hook"],
    ["the page", "page"],
  ])("Escape seen by %s cancels a native recording that asks for it", async (_, where) => {
    settingsStore.setState({ settings: { ...settingsStore.getState().settings, keyboard_implementation: "pello_keys" } });
    const done = vi.fn();
    const capture = new ShortcutCapture("transcribe", "linux", { escapeCancels: true, onDone: done });
    await capture.start();
    await settle();
    const send = (modifiers: string[], key: string | null, down: boolean, hotkey: string) =>
      bus.send("pello-keys-event", { modifiers, key, is_key_down: down, hotkey_string: hotkey });
    if (where === "hook") send([], "escape", true, "escape");
    else press("keydown", "Escape", "Escape");
    expect(capture.capturing).toBe(false);
    // The release that follows is not recorded.
    send([], "escape", false, "escape");
    press("keyup", "Escape", "Escape");
    await settle();
    expect(binding()).toBe("ctrl+space");
    expect(cmds()).toEqual(["start_pello_keys_recording", "stop_pello_keys_recording"]);
    expect(done).toHaveBeenCalledTimes(1);

    // Escape with a modifier is still a combination to record.
    await capture.start();
    await settle();
    send(["shift"], "escape", true, "shift+escape");
    send(["shift"], "escape", false, "shift+escape");
    await settle();
    expect(binding()).toBe("shift+escape");
  });
});
