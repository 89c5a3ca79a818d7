import { beforeEach, describe, expect, it } from "vitest";
import type { ModelInfo } from "../../../shared/bindings";
import { installMockBridge, type MockBridge } from "../../../shared/testing/mockBridge";
import { addEventBus, settle, type EventBus } from "../../testing/bridgeEvents";
import { registryModel } from "../../testing/models";
import { jobsStore } from "../../stores/jobsStore";
import { modelsStore } from "../../stores/modelsStore";
import { activateModel, modelSwitchStore, stopDownload } from "./modelSwitch";

let bridge: MockBridge;
let bus: EventBus;
let registry: ModelInfo[];
let finish: (ok: boolean) => void;

beforeEach(async () => {
  registry = [registryModel("tiny", { is_downloaded: true }), registryModel("parakeet-unified-en-0.6b")];
  bridge = installMockBridge({
    get_available_models: () => structuredClone(registry),
    get_current_model: () => "tiny",
    set_active_model: () => null,
    cancel_download: () => (finish(false), null),
    download_model: () =>
      new Promise((resolve, reject) => (finish = (ok) => (ok ? resolve(null) : reject("stopped")))),
  });
  bus = addEventBus(bridge);
  jobsStore.setState({ jobs: {} });
  modelSwitchStore.setState({ switching: null, target: null });
  modelsStore.setState({ initialized: false, downloadingModels: {}, downloadProgress: {}, verifyingModels: {} });
  await modelsStore.getState().initialize();
});

const switched = () => bridge.calls.filter((c) => c.cmd === "set_active_model").map((c) => c.args.modelId);
const id = "parakeet-unified-en-0.6b";

describe("switching from the Models page", () => {
  it("downloads, then switches to the target", async () => {
    const use = activateModel(id);
    expect(modelSwitchStore.getState().target).toBe(id);
    registry[1] = { ...registry[1], is_downloaded: true };
    finish(true);
    await use;
    expect(switched()).toEqual([id]);
    expect(modelSwitchStore.getState()).toEqual({ switching: null, target: null });
  });

  it("a stopped target is never switched to; while jobs run a model only downloads", async () => {
    const use = activateModel(id);
    stopDownload(id);
    await use;
    await settle();
    expect(switched()).toEqual([]);
    expect(modelSwitchStore.getState().target).toBeNull();

    jobsStore.setState({ jobs: { 1: { state: "queued" } } });
    const busy = activateModel(id);
    expect(modelsStore.getState().downloadingModels[id]).toBe(true);
    expect(modelSwitchStore.getState().target).toBeNull();
    finish(true);
    await busy;
    expect(switched()).toEqual([]);
  });

  it("a click on a model already downloading waits for it", async () => {
    void modelsStore.getState().downloadModel(id);
    const use = activateModel(id);
    registry[1] = { ...registry[1], is_downloaded: true };
    bus.send("model-download-complete", id);
    await use;
    expect(switched()).toEqual([id]);
  });
});
