import { beforeEach, describe, expect, it } from "vitest";
import type { RetiredModel } from "../../shared/bindings";
import type { TFunction } from "i18next";
import { uiCatalog } from "../models/catalog";
import { computeCatalogForLanguages, modelDownloadState, modelRowEntry } from "../models/views";
import { registryModel } from "../testing/models";
import { downloadTargetChange, goTo, nextStep, previousStep, sampleSentence, shownStep, stepSequence } from "./flow";
import { choosePrimary, pairsOf, rowState } from "./Migration";
import { createOnboardingStore, ONBOARDING_KEY, readRecord } from "./store";

beforeEach(() => window.localStorage.clear());

describe("onboarding record", () => {
  it("keeps good fields and defaults bad ones one by one", () => {
    const record = readRecord(
      JSON.stringify({ step: "demo", languages: "de", lessons: { hold: true }, modelId: 7, returnTo: "done", atLogin: false, script: "zh-HK" }),
    );
    expect(record).toMatchObject({ step: "demo", languages: ["en"], lessons: { hold: false, tap: false }, modelId: null, returnTo: "done", atLogin: false, script: "zh-HK" });
    expect(readRecord("not json").step).toBe("welcome");
    expect(readRecord("[1]").step).toBe("welcome");
  });

  it("saves every change, never in preview, and clears to the defaults", () => {
    const store = createOnboardingStore();
    store.getState().set({ step: "model", languages: ["de"] });
    store.getState().setLessons({ tap: true });
    expect(JSON.parse(window.localStorage.getItem(ONBOARDING_KEY)!)).toMatchObject({ step: "model", languages: ["de"], lessons: { hold: false, tap: true } });

    const again = createOnboardingStore();
    again.getState().reset(false);
    expect(again.getState()).toMatchObject({ step: "model", preview: false, downloadFailed: false });

    again.getState().reset(true);
    again.getState().set({ step: "done" });
    expect(JSON.parse(window.localStorage.getItem(ONBOARDING_KEY)!).step).toBe("model");

    again.getState().clear();
    expect(window.localStorage.getItem(ONBOARDING_KEY)).toBeNull();
    expect(again.getState()).toMatchObject({ step: "welcome", preview: false });
  });
});

describe("step decisions", () => {
  it("first run, returning user and a step no longer in the sequence", () => {
    const linux = stepSequence(false, false);
    expect(linux).toEqual(["welcome", "model", "demo", "try", "done"]);
    expect(stepSequence(true, false)).toContain("permissions");
    expect(stepSequence(false, true)).toContain("permissions");
    expect(shownStep("welcome", linux)).toBe("welcome");
    expect(shownStep("demo", linux)).toBe("demo");
    expect(shownStep("permissions", linux)).toBe("welcome");
    expect([nextStep(linux, "welcome"), nextStep(linux, "done"), previousStep(linux, "model"), previousStep(linux, "welcome")]).toEqual([
      "model", "finish", "welcome", null,
    ]);
    expect(goTo("done", "done")).toEqual({ step: "done", returnTo: null });
    expect(goTo("model", "done")).toEqual({ step: "model" });
  });

  it("follows a model already on disk, and marks a vanished target failed", () => {
    const registry = [registryModel("parakeet-unified-en-0.6b"), registryModel("Qwen3-ASR-1.7B", { is_downloaded: true })];
    const view = computeCatalogForLanguages(["en"], registry, "accelerated");
    const stateOf = (id: string) => modelDownloadState({ models: registry, downloadingModels: {}, verifyingModels: {}, downloadProgress: {} }, id);
    expect(downloadTargetChange(view, stateOf, null, "")).toEqual({ downloadId: "Qwen3-ASR-1.7B" });
    expect(downloadTargetChange(view, stateOf, "parakeet-unified-en-0.6b", "")).toEqual({ downloadFailed: true });
    expect(downloadTargetChange(view, stateOf, "Qwen3-ASR-1.7B", "")).toBeNull();
    const nothing = computeCatalogForLanguages(["en"], [registryModel("parakeet-unified-en-0.6b")], "accelerated");
    expect(downloadTargetChange(nothing, stateOf, null, "")).toBeNull();
  });

  describe("with the bundled model the only one the engine runs", () => {
    const bundled = registryModel("pocketsphinx-en-us", {
      name: "PocketSphinx English (US)", is_downloaded: true, is_custom: true, source: "Local", supports_streaming: true,
    });
    // As the registry lists them: every catalogue model, none of them runnable.
    const registry = [...uiCatalog.curatedModels.map((m) => registryModel(m.id, { is_runnable: false })), bundled];
    const stateOf = (id: string) => modelDownloadState({ models: registry, downloadingModels: {}, verifyingModels: {}, downloadProgress: {} }, id);

    it("recommends it, graded from its measurements, and makes it the target without a download", () => {
      const view = computeCatalogForLanguages(["en"], registry, "cpu");
      const model = view.catalogFor("pocketsphinx-en-us")!;
      expect(view.infoFor(model)?.id).toBe("pocketsphinx-en-us");
      expect(view.picks.map((p) => [p.model.id, p.role])).toEqual([["pocketsphinx-en-us", "pick"]]);
      expect([view.grading.grade(model, "en").label, view.grading.grade(model, "de").label]).toEqual(["C\u2212", "\u2014"]);
      expect(view.grading.wait(model)).toBeCloseTo(30 / 7);
      expect(downloadTargetChange(view, stateOf, null, "")).toEqual({ downloadId: "pocketsphinx-en-us" });
    });

    it("lists the others as models it cannot run, and still offers it for a language it lacks", () => {
      const view = computeCatalogForLanguages(["de"], registry, "cpu");
      expect(view.picks.map((p) => p.model.id)).toEqual(["pocketsphinx-en-us"]);
      const parakeet = view.catalogFor("parakeet-unified-en-0.6b")!;
      expect([view.runnable(parakeet), view.runnable(view.picks[0].model)]).toEqual([false, true]);
      const t = ((key: string, options?: { defaultValue?: string }) => options?.defaultValue ?? key) as unknown as TFunction;
      const row = modelRowEntry(bundled, t);
      expect([row.kind, row.model?.id, row.description]).toEqual([
        "shipped", "pocketsphinx-en-us", "Comes with Vumo and works offline; best with clear, unhurried speech",
      ]);
    });
  });

  it("picks the demo sentence by mode and language", () => {
    expect(sampleSentence("hold", ["fr", "de"], "zh-Hans")).toEqual({
      text: "On peut décaler la revue de design de demain à quinze heures ?",
      lang: "fr",
    });
    expect(sampleSentence("tap", ["fr", "de"], "zh-Hans").text).toBe("Ich brauche noch etwas Zeit, um die Entwürfe fertigzustellen.");
    expect(sampleSentence("hold", [], "zh-Hans").text).toBe("Yes! Running ten minutes late, save me a seat.");
    expect(sampleSentence("tap", ["sw"], "zh-Hans").lang).toBe("en");
    expect(sampleSentence("hold", ["yue"], "zh-HK")).toEqual({ text: "聽日嘅設計評審可唔可以改到三點？", lang: "zh-HK" });
  });
});

describe("model migration", () => {
  const retired: RetiredModel[] = [
    { id: "other-old", name: "Other (old)", size_mb: 100, replacement_repo: "pello-computer/parakeet-ultra-gguf" },
    { id: "old", name: "Old", size_mb: 200, replacement_repo: "" },
    { id: "in-use", name: "In use (old)", size_mb: 300, replacement_repo: "" },
  ];
  const registry = [registryModel("parakeet-unified-en-0.6b", { is_downloaded: true }), registryModel("parakeet-ultra")];
  retired[2].replacement_repo = (registry[0].source as { HuggingFace: { repo_id: string } }).HuggingFace.repo_id;
  retired[0].replacement_repo = (registry[1].source as { HuggingFace: { repo_id: string } }).HuggingFace.repo_id;
  const slices = { models: registry, downloadingModels: {}, verifyingModels: {}, downloadProgress: {} };

  it("pairs retired models with their replacements, the one in use first", () => {
    const pairs = pairsOf(retired, registry, "in-use");
    expect(pairs.map((p) => [p.retired.id, p.replacement.id])).toEqual([
      ["in-use", "parakeet-unified-en-0.6b"],
      ["other-old", "parakeet-ultra"],
    ]);
    expect(choosePrimary(pairs, new Set(["in-use"]), slices)).toEqual({ kind: "continue" });
    expect(choosePrimary(pairs, new Set(["in-use", "other-old"]), slices)).toMatchObject({ kind: "download", sizeMb: registry[1].size_mb });
    expect(choosePrimary(pairs, new Set(), slices)).toEqual({ kind: "chooseAnother" });
  });

  it("shows each row's progress and outcome", () => {
    const [inUse, other] = pairsOf(retired, registry, "in-use");
    const running = { ...slices, downloadingModels: { "parakeet-ultra": true as const }, downloadProgress: { "parakeet-ultra": { model_id: "parakeet-ultra", downloaded: 1, total: 2, percentage: 40 } } };
    expect(rowState(other, true, true, undefined, running)).toBe(40);
    expect(rowState(inUse, true, true, undefined, running)).toBe(100);
    expect(rowState(inUse, true, false, undefined, running)).toBe("idle");
    expect(rowState(other, true, true, "failed", running)).toBe("failed");
    expect(rowState(other, false, true, undefined, running)).toBe("idle");
  });
});
