import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ModelInfo } from "../../shared/bindings";
import { installMockBridge, type MockBridge } from "../../shared/testing/mockBridge";
import { addEventBus, settle, type EventBus } from "../testing/bridgeEvents";
import { registryModel } from "../testing/models";
import { createModelsStore } from "./modelsStore";
import { noticesStore } from "./noticesStore";

let bridge: MockBridge;
let bus: EventBus;
let registry: ModelInfo[];
let current: string;

beforeEach(() => {
  registry = [registryModel("tiny", { is_downloaded: true }), registryModel("parakeet-unified-en-0.6b")];
  current = "tiny";
  bridge = installMockBridge({
    get_available_models: () => structuredClone(registry),
    get_current_model: () => current,
    set_active_model: ({ modelId }) => {
      if (modelId === "busy") throw "The model can't change while a file is transcribing";
      current = modelId as string;
      return null;
    },
    download_model: () => null,
    cancel_download: () => null,
    delete_model: ({ modelId }) => {
      registry = registry.filter((m) => m.id !== modelId);
      if (current === modelId) current = "";
      return null;
    },
  });
  bus = addEventBus(bridge);
  noticesStore.setState({ local: [], toasts: [] });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

const count = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).length;

async function started() {
  const store = createModelsStore();
  await store.getState().initialize();
  await settle();
  return store;
}

describe("models store", () => {
  it("follows a download from progress to completion", async () => {
    const store = await started();
    expect(store.getState()).toMatchObject({ loading: false, initialized: true, currentModel: "tiny" });
    const id = "parakeet-unified-en-0.6b";
    const seen: boolean[] = [];
    store.subscribeDerived((s) => id in s.downloadingModels, (v) => seen.push(v));

    let finish!: () => void;
    bridge.handlers.set("download_model", () => new Promise((resolve) => (finish = () => resolve(null))));
    const download = store.getState().downloadModel(id);
    expect(store.getState().downloadProgress[id]).toEqual({ model_id: id, downloaded: 0, total: 0, percentage: 0 });

    const before = store.getState().downloadProgress;
    bus.send("model-download-progress", { model_id: id, downloaded: 50, total: 100, percentage: 50, bytes_per_sec: 10 });
    expect(store.getState().downloadProgress).not.toBe(before);
    expect(store.getState().downloadProgress[id].percentage).toBe(50);

    // A list fetched before the registry marks the download keeps it visible.
    await store.getState().loadModels();
    expect(store.getState().downloadingModels[id]).toBe(true);

    bus.send("model-verification-started", id);
    expect(store.getState().verifyingModels[id]).toBe(true);
    registry[1] = { ...registry[1], is_downloaded: true };
    bus.send("model-download-complete", id);
    finish();
    expect(await download).toBe(true);
    await settle();
    expect(store.getState()).toMatchObject({ downloadingModels: {}, verifyingModels: {}, downloadProgress: {} });
    expect(store.getState().models[1].is_downloaded).toBe(true);
    expect(seen).toEqual([true, false]);
  });

  it("reports a failed download once per model and clears the flags", async () => {
    const store = await started();
    const id = "parakeet-unified-en-0.6b";
    void store.getState().downloadModel(id);
    bus.send("model-download-failed", { model_id: id, error: "disk full" });
    bus.send("model-download-failed", { model_id: id, error: "disk still full" });
    expect(store.getState().downloadingModels).toEqual({});
    const notices = noticesStore.getState().local.filter((n) => n.id === `model-download:${id}`);
    expect(notices).toMatchObject([{ title: "Download failed", detail: "disk still full", level: "error" }]);

    // Starting again clears the notice; a refused command clears the flags.
    bridge.handlers.set("download_model", () => {
      throw "no network";
    });
    expect(await store.getState().downloadModel(id)).toBe(false);
    expect(noticesStore.getState().local).toEqual([]);
    expect(store.getState()).toMatchObject({ downloadingModels: {}, downloadProgress: {} });
  });

  it("picks up downloads already running and drops finished ones without progress", async () => {
    registry[1] = { ...registry[1], is_downloading: true };
    const store = await started();
    expect(store.getState().downloadingModels).toEqual({ "parakeet-unified-en-0.6b": true });
    registry[1] = { ...registry[1], is_downloading: false };
    await store.getState().loadModels();
    expect(store.getState().downloadingModels).toEqual({});
  });

  it("cancels, selects and deletes", async () => {
    const store = await started();
    const id = "parakeet-unified-en-0.6b";
    void store.getState().downloadModel(id);
    expect(await store.getState().cancelDownload(id)).toBe(true);
    expect(store.getState().downloadingModels).toEqual({});

    expect(await store.getState().selectModel("busy")).toBe(false);
    expect(store.getState().currentModel).toBe("tiny");
    expect(await store.getState().selectModel(id)).toBe(true);
    expect(store.getState().currentModel).toBe(id);

    expect(await store.getState().deleteModel(id)).toBe(true);
    expect(store.getState().models.map((m) => m.id)).toEqual(["tiny"]);
    expect(store.getState().currentModel).toBe("");
  });

  it.each(["model-state-changed", "model-deleted", "models-updated"])("%s reloads list and current model once", async (event) => {
    const store = await started();
    const [lists, currents] = [count("get_available_models"), count("get_current_model")];
    bus.send(event, { event_type: "selection_changed" });
    await settle();
    expect([count("get_available_models") - lists, count("get_current_model") - currents]).toEqual([1, 1]);
    expect(store.getState().initialized).toBe(true);
  });
});
