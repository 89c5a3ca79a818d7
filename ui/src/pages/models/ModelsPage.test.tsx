import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { TFunction } from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "../../../shared/i18n";
import type { ModelInfo } from "../../../shared/bindings";
import { installMockBridge, type MockBridge } from "../../../shared/testing/mockBridge";
import { entryMatches, EMPTY_FILTERS } from "../../components/models/ModelTable";
import { modelRowEntry } from "../../models/views";
import { jobsStore } from "../../stores/jobsStore";
import { modelsStore } from "../../stores/modelsStore";
import { noticesStore } from "../../stores/noticesStore";
import { settingsStore } from "../../stores/settingsStore";
import { settle } from "../../testing/bridgeEvents";
import { registryModel } from "../../testing/models";
import { ModelsPage } from "./ModelsPage";
import { modelSwitchStore } from "./modelSwitch";

const t = i18n.t.bind(i18n) as TFunction;

describe("model search", () => {
  const whisper = modelRowEntry(registryModel("whisper-medium"), t);
  const parakeet = modelRowEntry(registryModel("parakeet-unified-en-0.6b"), t);
  it.each([
    [{ query: "german translates" }, [true, false]],
    [{ query: "  ENGLISH " }, [true, true]],
    [{ query: "deutsch" }, [false, false]],
    [{ query: "swahili parakeet" }, [false, false]],
    [{ preview: true }, [false, true]],
    [{ translate: true, query: "whisper" }, [true, false]],
  ])("%j", (filters, expected) => {
    const f = { ...EMPTY_FILTERS, ...filters };
    expect([entryMatches(whisper, f, t, "en"), entryMatches(parakeet, f, t, "en")]).toEqual(expected);
  });
});

describe("models page", () => {
  let registry: ModelInfo[];
  let bridge: MockBridge;
  beforeEach(() => {
    const onDisk = ["parakeet-unified-en-0.6b", "Qwen3-ASR-1.7B", "SenseVoiceSmall", "parakeet-ultra", "whisper-large-v3-turbo", "moonshine-base"];
    registry = [
      ...onDisk.map((id) => registryModel(id, { is_downloaded: true })),
      registryModel("mine", { is_downloaded: true }),
      registryModel("Fun-ASR-MLT-Nano-2512"),
    ];
    bridge = installMockBridge({
      get_available_models: () => structuredClone(registry),
      get_current_model: () => "SenseVoiceSmall",
      get_retired_models: () => [],
      get_available_accelerators: () => ({ transcribe: [], gpu_devices: [] }),
      download_model: () => new Promise(() => undefined),
      set_active_model: () => null,
      "plugin:event|listen": () => 1,
    });
    settingsStore.setState({ settings: { spoken_languages: ["en"] } as never });
    modelSwitchStore.setState({ switching: null, target: null });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });
  afterEach(() => {
    cleanup();
    jobsStore.setState({ jobs: {} });
    noticesStore.setState({ local: [], toasts: [] });
  });

  async function mount() {
    modelsStore.setState({ initialized: false, loading: true, downloadingModels: {}, downloadProgress: {}, verifyingModels: {} });
    await modelsStore.getState().initialize();
    render(<ModelsPage />);
    await act(settle);
  }
  const rows = () => [...document.querySelectorAll<HTMLElement>("[data-row]")].map((r) => r.dataset.row);

  it("shows five models on disk, the current first, and more on request; a search looks at all", async () => {
    await mount();
    expect(rows().slice(0, 5)).toHaveLength(5);
    expect(rows()[0]).toBe("SenseVoiceSmall");
    expect(rows()).not.toContain("mine");
    fireEvent.click(screen.getByText("Show 2 more"));
    expect(rows().slice(0, 7)).toContain("mine");
    fireEvent.click(screen.getByText("Show fewer"));
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "mine" } });
    expect(rows()).toEqual(["mine"]);
    expect(screen.queryByText("Show 2 more")).toBeNull();
  });

  it("a tag filter alone never shows untested models; while jobs run a click only explains the lock", async () => {
    registry.push(registryModel("lang-id-voxlingua107-ecapa"));
    await mount();
    fireEvent.click(screen.getByRole("button", { name: /Live preview/ }));
    expect(document.querySelector('[data-section="untested"]')).toBeNull();

    act(() => jobsStore.setState({ jobs: { 1: { state: "running", percent: 10 } } }));
    fireEvent.click(document.querySelector('[data-row="parakeet-unified-en-0.6b"]')!);
    expect(screen.getAllByText("You can switch models once History finishes transcribing.").length).toBeGreaterThan(0);
    expect(modelSwitchStore.getState().switching).toBeNull();
  });

  it("a click on a remote model downloads it and marks it to switch to", async () => {
    await mount();
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "fun" } });
    fireEvent.click(document.querySelector('[data-row="Fun-ASR-MLT-Nano-2512"]')!);
    await act(settle);
    expect(modelSwitchStore.getState().target).toBe("Fun-ASR-MLT-Nano-2512");
    expect(modelsStore.getState().downloadingModels).toEqual({ "Fun-ASR-MLT-Nano-2512": true });
  });

  it("the model that comes with Vumo: deleting it says it comes back, and putting it back puts it in use", async () => {
    const shipped = registryModel("pocketsphinx-en-us", {
      name: "PocketSphinx English (US)",
      is_downloaded: true,
      filename: "pocketsphinx-en-us.gguf",
    });
    let current = shipped.id;
    let resource = true;
    // Nothing else the engine runs: no pick below would help.
    registry = [shipped, registryModel("Fun-ASR-MLT-Nano-2512", { is_runnable: false })];
    bridge.handlers.set("get_current_model", () => current);
    bridge.handlers.set("delete_model", ({ modelId }) => {
      registry = registry.filter((m) => m.id !== modelId);
      current = "";
      return null;
    });
    // As the native rescan does: the file comes back from the program's own
    // resources and, with nothing selected, is selected.
    bridge.handlers.set("rescan_local_models", () => {
      if (resource) {
        registry = [shipped, ...registry];
        current = shipped.id;
      }
      return null;
    });
    await mount();
    const putBack = () => screen.queryByRole("button", { name: /Put back/ });
    expect(putBack()).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Delete PocketSphinx English (US)" }));
    screen.getByText("Delete PocketSphinx English (US)? It comes with Vumo, so it comes back when you put it back here or restart Vumo.");
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await act(settle);
    expect(rows()).not.toContain(shipped.id);
    screen.getByText("PocketSphinx English (US) comes with Vumo. Put it back to dictate with it again.");
    expect(screen.queryByText(/Pick one below/)).toBeNull();

    fireEvent.click(putBack()!);
    await act(settle);
    expect(rows()[0]).toBe(shipped.id);
    expect(modelsStore.getState().currentModel).toBe(shipped.id);
    expect(putBack()).toBeNull();

    // A program without the file: the user is told, nothing else changes.
    registry = registry.filter((m) => m.id !== shipped.id);
    resource = false;
    await act(() => modelsStore.getState().loadModels());
    fireEvent.click(putBack()!);
    await act(settle);
    expect(noticesStore.getState().local.map((n) => n.title)).toEqual([
      "PocketSphinx English (US) couldn’t be put back. Check the log for details.",
    ]);
  });
});
