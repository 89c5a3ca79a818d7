import type { TFunction } from "i18next";
import { describe, expect, it } from "vitest";
import { registryModel } from "../testing/models";
import { accuracyGrade, shownGrade, uiCatalog } from "./catalog";
import i18n from "../../shared/i18n";
import {
  catalogDescription,
  computeCatalogForLanguages,
  DownloadFormat,
  formatModelSize,
  modelDisplayDescription,
  modelDownloadState,
  modelRowEntry,
  speedLevel,
} from "./views";

const byId = (id: string) => uiCatalog.models.find((m) => m.id === id)!;
const t = ((key: string, options?: { defaultValue?: string; speed?: string }) =>
  key === "modelSelector.downloadSpeed" ? `${options?.speed} MB/s` : (options?.defaultValue ?? key)) as unknown as TFunction;

describe("recommendation", () => {
  it.each([
    [["en"], [["parakeet-unified-en-0.6b", ["best", "fast"]], ["Qwen3-ASR-1.7B", ["accurate"]]]],
    [["de", "en"], [["parakeet-ultra", ["best", "fast"]], ["Qwen3-ASR-1.7B", ["accurate"]]]],
    [["ja"], [["Fun-ASR-MLT-Nano-2512", ["best", "accurate"]], ["SenseVoiceSmall", ["fast"]]]],
    [["sw"], [["whisper-large-v3-turbo", ["best", "fast", "accurate"]]]],
    [["en-US", "EN"], [["parakeet-unified-en-0.6b", ["best", "fast"]], ["Qwen3-ASR-1.7B", ["accurate"]]]],
    [[], []],
  ])("for %j", (languages, expected) => {
    const got = uiCatalog.recommend(languages).map((r) => [r.model.id, r.roles]);
    expect(got).toEqual(expected);
  });

  it("catalogue has 29 curated models and the detector's default file", () => {
    expect(uiCatalog.curatedModels).toHaveLength(29);
    expect(uiCatalog.languageDetectionModel.id).toBe("lang-id-voxlingua107-ecapa");
    const detector = uiCatalog.languageDetectionModel;
    expect(formatModelSize(detector.files![detector.quant!].size / 1_048_576)).toBe("43.2 MB");
  });

  it("grades error percentages at the band edges", () => {
    const label = (e: number) => shownGrade(accuracyGrade(e)).label;
    expect([3.14, 3.97, 5, 19.99, 20, 29.99, 30].map(label)).toEqual([
      "A+", "A\u2212", "B+", "C\u2212", "D", "D", "F",
    ]);
    expect(uiCatalog.modelWaitSeconds(byId("parakeet-unified-en-0.6b"))).toBeCloseTo(30 / 25.28);
  });

  it("names weakly served languages", () => {
    expect(uiCatalog.weakLanguages(["en", "sw", "de"])).toEqual(["sw"]);
  });
});

describe("catalogue views for languages", () => {
  it("picks only offered models and never fills a missing best", () => {
    const both = [registryModel("parakeet-unified-en-0.6b"), registryModel("Qwen3-ASR-1.7B"), registryModel("SenseVoiceSmall")];
    const view = computeCatalogForLanguages(["en"], both, "accelerated");
    expect(view.picks.map((p) => [p.model.id, p.role])).toEqual([
      ["parakeet-unified-en-0.6b", "pick"],
      ["Qwen3-ASR-1.7B", "accurate"],
    ]);
    expect(view.groups.picks.map((r) => r.model.id)).toEqual(["parakeet-unified-en-0.6b", "Qwen3-ASR-1.7B"]);
    expect(view.catalogFor("Qwen3-ASR-1.7B")?.id).toBe("Qwen3-ASR-1.7B");

    const noBest = computeCatalogForLanguages(["en"], both.slice(1), "accelerated");
    expect(noBest.picks.map((p) => p.role)).toEqual(["accurate"]);
    expect(noBest.groups.others.map((r) => r.model.id)).toEqual(["SenseVoiceSmall"]);
  });

  it("grades missing, unmeasured and measured languages", () => {
    const view = computeCatalogForLanguages(["en", "sw"], [registryModel("parakeet-unified-en-0.6b")], "cpu");
    const parakeet = byId("parakeet-unified-en-0.6b");
    expect(view.grading.grade(parakeet, "sw")).toEqual({ letter: "none", label: "\u2014", unsupported: true });
    expect(view.grading.grade(parakeet, "en").letter).toBe("A");
    expect(view.grading.overall(parakeet).label).toBe("\u2014");
    expect(view.grading.grade(null, "en").label).toBe("?");
    expect(view.groups.partial.map((r) => [r.model.id, r.missing])).toEqual([["parakeet-unified-en-0.6b", ["sw"]]]);
    expect(view.grading.wait(parakeet)).toBeCloseTo(30 / 13.955);
  });

  it("reads quantisation and kind of registry entries", () => {
    const custom = modelRowEntry(registryModel("mine", { filename: "mine-q5_k_m.gguf" }), t);
    expect([custom.kind, custom.quant]).toEqual(["custom", "Q5_K_M"]);
    const legacy = modelRowEntry(registryModel("small", { is_custom: false, source: { Url: { url: "https://x", sha256: null } } }), t);
    expect(legacy.kind).toBe("legacy");
    expect(modelRowEntry(registryModel("parakeet-unified-en-0.6b"), t).kind).toBe("curated");
    expect([25, 19.9, 7.5, 3.4, 1.9, undefined].map(speedLevel)).toEqual([0, 1, 1, 3, 4, 0]);
  });
});

describe("download texts", () => {
  it.each([
    [0, "Unknown size"],
    [undefined, "Unknown size"],
    [43.2, "43.2 MB"],
    [99.96, "100.0 MB"],
    [640, "640 MB"],
    [1023.9, "1,024 MB"],
    [1536, "1.5 GB"],
    [15360, "15 GB"],
  ])("size of %s MB", (mb, text) => expect(formatModelSize(mb)).toBe(text));

  it("derives state, percent, sizes, time and speed", () => {
    const base = {
      models: [registryModel("parakeet-unified-en-0.6b", { size_mb: 640 }), registryModel("tiny", { is_downloaded: true })],
      downloadingModels: { "parakeet-unified-en-0.6b": true } as Record<string, true>,
      verifyingModels: {} as Record<string, true>,
      downloadProgress: {
        "parakeet-unified-en-0.6b": { model_id: "parakeet-unified-en-0.6b", downloaded: 100 * 1_048_576, total: 0, percentage: 99.6, bytes_per_sec: 0 },
      },
    };
    const running = modelDownloadState(base, "parakeet-unified-en-0.6b");
    expect(running).toMatchObject({ state: "downloading", bytesPerSec: null, etaSeconds: null });
    expect(DownloadFormat.percent(running)).toBe(99);
    expect(DownloadFormat.sizes(running, 640)).toEqual({ done: "100 MB", total: "640 MB" });
    expect(DownloadFormat.speed(running.bytesPerSec, t)).toBeUndefined();

    const moving = modelDownloadState(
      { ...base, downloadProgress: { "parakeet-unified-en-0.6b": { model_id: "x", downloaded: 0, total: 3_145_728 * 50, percentage: 0, bytes_per_sec: 3_145_728 } } },
      "parakeet-unified-en-0.6b",
    );
    expect(moving.etaSeconds).toBe(50);
    expect(DownloadFormat.time(moving.etaSeconds, "en")).toBe("50 sec");
    expect(DownloadFormat.time(150, "en")).toBe("3 min");
    expect(DownloadFormat.speed(moving.bytesPerSec, t)).toBe("3.0 MB/s");

    expect(modelDownloadState({ ...base, verifyingModels: { "parakeet-unified-en-0.6b": true } }, "parakeet-unified-en-0.6b").state).toBe("checking");
    expect(modelDownloadState(base, "tiny").state).toBe("ready");
    expect(modelDownloadState(base, "other").state).toBe("none");
  });
});

describe("model texts in the interface language", () => {
  it("describes catalogue, legacy and custom models from the catalogue of the language", async () => {
    await i18n.loadLanguages(["de", "ja"]);
    const de = i18n.getFixedT("de");
    const ja = i18n.getFixedT("ja");
    const ultra = registryModel("parakeet-ultra", { id: "pello-computer/parakeet-ultra-gguf/parakeet-ultra-Q8_0.gguf" });
    expect(modelDisplayDescription(ultra, i18n.getFixedT("en"))).toBe("Best accuracy across 25 European languages");
    expect(modelDisplayDescription(ultra, de)).toBe("Höchste Genauigkeit in 25 europäischen Sprachen");
    expect(modelRowEntry(ultra, ja).description).toBe("ヨーロッパの 25 言語で最高の精度");
    expect(catalogDescription(byId("parakeet-tdt-0.6b-v3"), de)).toBe("Schnell und genau, insgesamt eine sehr gute mehrsprachige Wahl");
    expect(modelDisplayDescription(registryModel("mine"), de)).toBe(de("onboarding.customModelDescription"));
    // A hub model the catalogue does not know keeps the registry's text.
    const stranger = registryModel("x", { is_custom: false, description: "From Hugging Face cache: acme/x", source: { HuggingFace: { repo_id: "acme/x", revision: "main" } } });
    expect(modelDisplayDescription(stranger, de)).toBe("From Hugging Face cache: acme/x");
    await i18n.changeLanguage("de");
    try {
      expect(formatModelSize(0)).toBe("Unbekannte Größe");
    } finally {
      await i18n.changeLanguage("en");
    }
  });
});
