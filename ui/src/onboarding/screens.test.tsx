import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../../shared/i18n";
import { installMockBridge, type MockBridge } from "../../shared/testing/mockBridge";
import { modelsStore } from "../stores/modelsStore";
import { settingsStore } from "../stores/settingsStore";
import { addEventBus, settle, type EventBus } from "../testing/bridgeEvents";
import { registryModel } from "../testing/models";
import { ReplacementChooser } from "./Migration";
import type { OnboardingModels } from "./models";
import { PracticeScreen, pastedIntoNote } from "./Practice";
import { onboardingStore } from "./store";

let bridge: MockBridge;
let bus: EventBus;

beforeEach(() => {
  window.localStorage.clear();
  bridge = installMockBridge({
    initialize_input_simulator: () => null,
    initialize_shortcuts: () => null,
  });
  bus = addEventBus(bridge);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VUMO_BRIDGE__;
  settingsStore.setState({ settings: null, isLoading: true });
  modelsStore.setState({ models: [], currentModel: "", loading: true });
});

// The try step, with the target model ready.
function renderPractice() {
  const models: OnboardingModels = {
    view: { catalogFor: () => undefined, infoFor: () => undefined } as unknown as OnboardingModels["view"],
    stateOf: () => ({ state: "ready" }),
  };
  render(
    <PracticeScreen
      progress={{ step: 5, count: 6 }}
      models={models}
      atDone={false}
      onBack={() => undefined}
      onArrive={() => undefined}
      onUnfinish={() => undefined}
      onEdit={() => undefined}
      onChangeModel={() => undefined}
      onDone={() => undefined}
    />,
  );
}

describe("practice", () => {

  async function advance(ms: number) {
    await act(async () => {
      vi.advanceTimersByTime(ms);
      await Promise.resolve();
    });
  }
  async function send(phase: string) {
    await act(async () => {
      bus.send("recording-state-event", { phase });
      await Promise.resolve();
    });
  }

  it("a cancelled dictation leaves no waiting behind for the next one", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    settingsStore.setState({ settings: { hold_threshold_ms: 300, bindings: {} }, isLoading: false });
    renderPractice();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const bubble = screen.getByTestId("try-bubble");

    // Cancelled after the stop, before the note would be watched.
    await send("started");
    await send("stopped");
    await advance(200);
    await send("cancelled");
    await advance(1000);
    expect(bubble.textContent).not.toContain("Watch the note.");

    // The next dictation waits its own 400 ms before asking to watch.
    await send("started");
    await send("stopped");
    await advance(100);
    expect(bubble.textContent).not.toContain("Watch the note.");
    await advance(350);
    expect(bubble.textContent).toContain("Watch the note.");
  });
});

describe("practice after a silent dictation", () => {
  it("offers the Sound settings' microphone picker, which reloads the devices when opened", async () => {
    let devices = [{ index: "1", name: "USB Mic", is_default: false }];
    bridge.handlers.set("get_available_microphones", () => devices);
    bridge.handlers.set("set_selected_microphone", () => null);
    settingsStore.setState({ settings: { selected_microphone: "Default", bindings: {} }, isLoading: false, isUpdating: {}, audioDevices: [] });
    renderPractice();
    await act(settle);
    await act(async () => {
      bus.send("transcription-complete-event", { outcome: "silent", audio_seconds: 2, wait_seconds: 0.1 });
      await settle();
    });
    const bubble = screen.getByTestId("try-bubble");
    expect(bubble.textContent).toContain("I didn't hear anything.");

    // A microphone plugged in since: opening the list finds it.
    devices = [...devices, { index: "2", name: "Headset", is_default: false }];
    fireEvent.click(screen.getByRole("button", { name: "Default" }));
    await act(settle);
    fireEvent.click(screen.getByRole("option", { name: "Headset" }));
    await act(settle);
    expect(bridge.calls.filter((c) => c.cmd === "set_selected_microphone").map((c) => c.args)).toEqual([{ deviceName: "Headset" }]);
    expect(bubble.textContent).not.toContain("I didn't hear anything.");
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Note" }));
  });
});

describe("replacement chooser", () => {
  it("tries the switch again when the same model is chosen after it failed", async () => {
    const onDisk = registryModel("parakeet-unified-en-0.6b", { is_downloaded: true });
    let refuse = true;
    bridge.handlers.set("set_active_model", () => {
      if (refuse) throw "Model load already in progress";
      return null;
    });
    settingsStore.setState({ settings: { spoken_languages: ["en"] }, isLoading: false });
    modelsStore.setState({ models: [onDisk, registryModel("Qwen3-ASR-1.7B")], currentModel: "", loading: false });
    const onComplete = vi.fn();
    render(<ReplacementChooser onBack={() => undefined} onComplete={onComplete} />);
    await act(settle);

    const choose = async () => {
      fireEvent.click(screen.getByTestId("onboarding-primary"));
      await act(settle);
    };
    await choose();
    expect(bridge.calls.filter((c) => c.cmd === "set_active_model")).toHaveLength(1);
    expect(onComplete).not.toHaveBeenCalled();

    refuse = false;
    await choose();
    expect(bridge.calls.filter((c) => c.cmd === "set_active_model").map((c) => c.args)).toEqual([
      { modelId: onDisk.id },
      { modelId: onDisk.id },
    ]);
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(onboardingStore.getState().downloadId).toBeNull();
  });
});

describe("the practice note", () => {
  it.each([
    ["Lunch at noon", "please call me", " please call me"],
    ["Lunch at noon ", "please call me", "please call me"],
    ["Lunch at noon\n", "please call me", "please call me"],
    ["Lunch at noon", " please call me", " please call me"],
    ["", "please call me", "please call me"],
  ])("after %j a pasted %j goes in as %j", (before, text, pasted) => {
    expect(pastedIntoNote(before, text)).toBe(pasted);
  });

  it("keeps two dictations pasted one after the other apart", () => {
    renderPractice();
    const note = screen.getByTestId("try-note") as HTMLTextAreaElement;
    const paste = (text: string) =>
      fireEvent.paste(note, { clipboardData: { getData: (type: string) => (type === "text/plain" ? text : "") } });
    note.focus();
    // The first goes in as the browser pastes it; jsdom does not, so it is typed.
    paste("Lunch at noon");
    note.value = "Lunch at noon";
    note.setSelectionRange(note.value.length, note.value.length);
    paste("please call me");
    expect(note.value).toBe("Lunch at noon please call me");
  });
});
