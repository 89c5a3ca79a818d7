import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n, { SUPPORTED_CODES } from "../../../shared/i18n";
import { installMockBridge, type MockBridge } from "../../../shared/testing/mockBridge";
import { addEventBus, type EventBus } from "../../testing/bridgeEvents";
import { registryModel } from "../../testing/models";
import { jobsStore } from "../../stores/jobsStore";
import { modelsStore } from "../../stores/modelsStore";
import { ModelSelector } from "./ModelSelector";

let bridge: MockBridge;
let bus: EventBus;
let recording: boolean;

beforeEach(async () => {
  vi.useFakeTimers();
  recording = false;
  bridge = installMockBridge({
    get_transcription_model_status: () => "tiny",
    is_recording: () => recording,
    set_active_model: () => null,
  });
  bus = addEventBus(bridge);
  modelsStore.setState({
    models: [registryModel("tiny", { is_downloaded: true }), registryModel("parakeet-unified-en-0.6b", { is_downloaded: true })],
    currentModel: "tiny",
    downloadProgress: {},
    verifyingModels: {},
    downloadingModels: {},
  });
  jobsStore.setState({ jobs: {} });
  render(<ModelSelector />);
  await act(() => vi.advanceTimersByTimeAsync(0));
});
afterEach(async () => {
  cleanup();
  vi.useRealTimers();
  await i18n.changeLanguage("en");
});

const status = () => screen.getByTestId("model-status").textContent;
const switches = () => bridge.calls.filter((c) => c.cmd === "set_active_model").map((c) => c.args.modelId);
const complete = async (id: string) => {
  await act(async () => bus.send("model-download-complete", id));
  await act(() => vi.advanceTimersByTimeAsync(500));
};

describe("model selector", () => {
  it("shows the loaded model, loading and load failures", async () => {
    expect(status()).toBe("tiny");
    await act(async () => bus.send("model-state-changed", { event_type: "loading_started" }));
    expect(status()).toBe("Loading tiny...");
    expect(screen.getByTestId("model-dot").className).toContain("animate-pulse");
    await act(async () => bus.send("model-state-changed", { event_type: "loading_failed" }));
    expect(status()).toBe("Failed to load model");
  });

  it("switches to a finished download only when idle, never to the language detector", async () => {
    await complete("language-detector");
    expect(switches()).toEqual([]);
    recording = true;
    await complete("parakeet-unified-en-0.6b");
    expect(switches()).toEqual([]);
    recording = false;
    act(() => jobsStore.setState({ jobs: { 3: { state: "queued" } } }));
    await complete("parakeet-unified-en-0.6b");
    expect(switches()).toEqual([]);
    act(() => jobsStore.setState({ jobs: {} }));
    await complete("parakeet-unified-en-0.6b");
    expect(switches()).toEqual(["parakeet-unified-en-0.6b"]);
  });

  it("lists downloaded models and locks them while jobs run; verification wins over downloads", async () => {
    act(() => jobsStore.setState({ jobs: { 3: { state: "running", percent: 5 } } }));
    fireEvent.click(screen.getByTestId("model-status"));
    screen.getByText("You can switch models once History finishes transcribing.");
    const item = document.querySelector('[data-model-item="parakeet-unified-en-0.6b"]')!;
    expect(item.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(item);
    expect(switches()).toEqual([]);

    act(() =>
      modelsStore.setState({
        downloadProgress: {
          a: { model_id: "a", downloaded: 0, total: 0, percentage: 10, bytes_per_sec: 0 },
          b: { model_id: "b", downloaded: 0, total: 0, percentage: 20 },
        },
      }),
    );
    expect(status()).toBe("Downloading 2 models...");
    screen.getByText("2 downloading...");
    act(() => modelsStore.setState({ verifyingModels: { tiny: true } }));
    expect(status()).toBe("Verifying tiny...");
  });

  it("with no model selected says what helps: a download, or putting back the model that comes with Vumo when none can be downloaded", () => {
    const shipped = (downloaded: boolean) => registryModel("pocketsphinx-en-us", { is_downloaded: downloaded });
    const notRunnable = registryModel("parakeet-unified-en-0.6b", { is_runnable: false });
    const cases = [
      // The engine runs nothing of the catalogue: only putting back helps.
      { models: [notRunnable], text: "No Model - Put It Back in Models" },
      { models: [shipped(false), notRunnable], text: "No Model - Put It Back in Models" },
      { models: [shipped(false), registryModel("tiny")], text: "No Model - Download Required" },
      { models: [shipped(true), notRunnable], text: "No Model - Download Required" },
    ];
    for (const c of cases) {
      act(() => modelsStore.setState({ models: c.models, currentModel: "", loading: false }));
      expect(status()).toBe(c.text);
    }
  });

  it("tags only the models the user added as custom; the one that comes with Vumo reads as itself", async () => {
    act(() =>
      modelsStore.setState({
        models: [
          registryModel("pocketsphinx-en-us", { name: "PocketSphinx English (US)", is_downloaded: true }),
          registryModel("my-own", { is_downloaded: true }),
        ],
      }),
    );
    fireEvent.click(screen.getByTestId("model-status"));
    // Also before the catalogue, which the list loads when first opened, is there.
    for (let loaded = 0; loaded < 2; loaded++) {
      const item = (id: string) => document.querySelector(`[data-model-item="${id}"]`)!.textContent;
      expect(item("pocketsphinx-en-us")).not.toContain("Custom");
      expect(item("pocketsphinx-en-us")).toContain("Comes with Vumo and works offline");
      expect(item("my-own")).toContain("Custom");
      expect(item("my-own")).toContain("Not officially supported");
      await act(() => vi.advanceTimersByTimeAsync(100));
    }
  });

  it("names the streaming badge in the interface language", async () => {
    fireEvent.click(screen.getByTestId("model-status"));
    const badge = () => document.querySelector('[data-model-item="parakeet-unified-en-0.6b"] .uppercase:last-child')!.textContent;
    expect(badge()).toBe("Streaming");
    await act(() => i18n.changeLanguage("de"));
    expect(badge()).toBe("Echtzeit");
    // No other language leaves the English word in its pop-up either.
    for (const code of SUPPORTED_CODES.filter((c) => c !== "en")) {
      await act(() => i18n.changeLanguage(code));
      expect([code, badge()]).not.toEqual([code, "Streaming"]);
    }
  });
});
