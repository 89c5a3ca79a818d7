import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { installMockBridge, type MockBridge } from "../../../shared/testing/mockBridge";
import { noticesStore } from "../../stores/noticesStore";
import { settingsStore } from "../../stores/settingsStore";
import { addEventBus, type EventBus, settle } from "../../testing/bridgeEvents";
import { ShortcutSettingRow } from "./ShortcutSettingRow";

let bridge: MockBridge;
let bus: EventBus;
beforeEach(() => {
  bridge = installMockBridge({
    start_pello_keys_recording: () => null,
    stop_pello_keys_recording: () => null,
    change_binding: () => ({ success: false, binding: null, error: "Escape alone cannot start a dictation" }),
    suspend_all_bindings: () => null,
    resume_all_bindings: () => null,
    reset_binding: () => ({ success: true, binding: null, error: null }),
    get_app_settings: () => ({ bindings: settingsStore.getState().settings?.bindings }),
  });
  settingsStore.setState({
    isLoading: false,
    settings: {
      bindings: {
        transcribe: { id: "transcribe", name: "T", description: "", default_binding: "ctrl+space", current_binding: "ctrl+shift+space" },
      },
    } as never,
  });
  bus = addEventBus(bridge);
  noticesStore.setState({ notices: [], local: [], toasts: [] });
});
afterEach(cleanup);

const cmds = () => bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:"));

it("shows the binding, captures on click, cancels on a click elsewhere and resets", async () => {
  render(<ShortcutSettingRow shortcutId="transcribe" />);
  screen.getByText("Transcribe Shortcut");
  fireEvent.click(screen.getByText("Ctrl + Shift + Space"));
  await act(settle);
  screen.getByText("Press keys...");
  fireEvent.pointerDown(document.body);
  await act(settle);
  screen.getByText("Ctrl + Shift + Space");
  expect(cmds()).toEqual(["suspend_all_bindings", "resume_all_bindings"]);

  fireEvent.click(screen.getByRole("button", { name: "Reset Transcribe Shortcut to default" }));
  await act(settle);
  expect(cmds()).toContain("reset_binding");
});

it("says when the binding does not exist", () => {
  render(<ShortcutSettingRow shortcutId="cancel" />);
  screen.getByText("No shortcuts configured");
});

// Escape alone is no shortcut: in the default (native) capture it ends the
// capture without a change and without an error toast.
it("Escape cancels a native capture quietly", async () => {
  settingsStore.setState({ settings: { ...settingsStore.getState().settings, keyboard_implementation: "pello_keys" } as never });
  render(<ShortcutSettingRow shortcutId="transcribe" />);
  fireEvent.click(screen.getByText("Ctrl + Shift + Space"));
  await act(settle);
  screen.getByText("Press keys...");
  act(() => {
    bus.send("pello-keys-event", { modifiers: [], key: "escape", is_key_down: true, hotkey_string: "escape" });
    bus.send("pello-keys-event", { modifiers: [], key: "escape", is_key_down: false, hotkey_string: "escape" });
  });
  await act(settle);
  screen.getByText("Ctrl + Shift + Space");
  expect(cmds()).toEqual(["start_pello_keys_recording", "stop_pello_keys_recording"]);
  expect(noticesStore.getState().local).toEqual([]);
});

it("marks a binding whose keys another program holds", () => {
  const held = (detail: string) =>
    noticesStore.setState({
      notices: [{ code: "ShortcutUnavailable", level: "warning", source: "shortcut", detail }],
    });
  held("ctrl+alt+d, ctrl+shift+space");
  const { unmount } = render(<ShortcutSettingRow shortcutId="transcribe" />);
  expect(screen.getByTestId("shortcut-transcribe-held").textContent).toBe(
    "Another program already uses this shortcut. Choose another one.",
  );
  unmount();
  held("ctrl+space");
  render(<ShortcutSettingRow shortcutId="transcribe" />);
  expect(screen.queryByTestId("shortcut-transcribe-held")).toBeNull();
});
