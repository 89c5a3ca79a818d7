import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { installMockBridge, type MockBridge } from "../../../shared/testing/mockBridge";
import { settingsStore } from "../../stores/settingsStore";
import { settle } from "../../testing/bridgeEvents";
import { ShortcutSettingRow } from "./ShortcutSettingRow";

let bridge: MockBridge;
beforeEach(() => {
  bridge = installMockBridge({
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
