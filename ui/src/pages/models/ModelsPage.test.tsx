import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { TFunction } from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "../../../shared/i18n";
import type { ModelInfo } from "../../../shared/bindings";
import { installMockBridge } from "../../../shared/testing/mockBridge";
import { entryMatches, EMPTY_FILTERS } from "../../components/models/ModelTable";
import { modelRowEntry } from "../../models/views";
import { jobsStore } from "../../stores/jobsStore";
import { modelsStore } from "../../stores/modelsStore";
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
  beforeEach(() => {
    const onDisk = ["parakeet-unified-en-0.6b", "Qwen3-ASR-1.7B", "SenseVoiceSmall", "parakeet-ultra", "whisper-large-v3-turbo", "moonshine-base"];
    registry = [
      ...onDisk.map((id) => registryModel(id, { is_downloaded: true })),
      registryModel("mine", { is_downloaded: true }),
      registryModel("Fun-ASR-MLT-Nano-2512"),
    ];
    installMockBridge({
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
});
