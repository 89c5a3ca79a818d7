import type { TFunction } from "i18next";
import { describe, expect, it } from "vitest";
import i18n from "../../shared/i18n";
import type { AppSettings, HistoryEntry } from "../../shared/bindings";
import {
  acceleratorOptions,
  acceleratorValue,
  autoSubmitChanges,
  cleanCustomWord,
  canAddCustomWord,
  parseHistoryLimit,
  splitAccelerator,
} from "./advanced/advancedRules";
import { LogBuffer, MAX_LOG_ENTRIES, copyText } from "./debug/logBuffer";
import { soundThemeOptions, updateChecksView } from "./debug/DebugPage";
import { channelChoices, volumeText } from "./general/SoundSection";
import { fitChips } from "./general/PreferredLanguages";
import { statusLanguage } from "./general/LanguageSelector";
import { showsChineseScript } from "./GeneralPage";
import { clockText, formatTimestamp, HistoryList } from "./history/historyList";
import { canUpdatePrompt, modelOptions, providerView } from "./postprocess/postProcessRules";

const t = i18n.t.bind(i18n) as TFunction;

describe("general and sound rules", () => {
  it("fits chips with room for the +N badge while chips remain hidden", () => {
    expect(fitChips([50, 50, 50], 30, 158)).toBe(3);
    expect(fitChips([50, 50, 50], 30, 157)).toBe(2);
    expect(fitChips([50, 50, 50], 30, 137)).toBe(1);
    expect(fitChips([200], 30, 100)).toBe(0);
    expect(fitChips([], 30, 100)).toBe(0);
  });

  it.each<[string[] | undefined, AppSettings["chinese_script"], boolean]>([
    [["en"], undefined, false],
    [["en"], "as_transcribed", false],
    [["en", "yue"], "as_transcribed", true],
    [["zh-TW"], undefined, true],
    [["en"], "traditional_hk", true],
  ])("Chinese Script row for %j with %s: %s", (spoken, script, shown) => {
    expect(showsChineseScript(spoken, script)).toBe(shown);
  });

  it("shows the language of the status, or the saved one before it arrives", () => {
    expect(statusLanguage(null, undefined)).toBe("auto");
    expect(statusLanguage(null, "de")).toBe("de");
    expect(statusLanguage({ kind: "detector_missing", fallback: "en" }, "auto")).toBe("en");
    expect(statusLanguage({ kind: "auto_unavailable", language: "fr", reason: { kind: "no_match" } }, "auto")).toBe("fr");
    expect(statusLanguage({ kind: "auto" }, "de")).toBe("auto");
  });

  it("offers the channels of a multi-channel microphone and averages an index out of range", () => {
    const two = channelChoices(t, 2, 3);
    expect(two.options.map((o) => o.label)).toEqual(["Average all channels", "Channel 1", "Channel 2"]);
    expect(two.selected).toBe("average");
    expect(channelChoices(t, 2, 1).selected).toBe("1");
    expect(channelChoices(t, 2, null).selected).toBe("average");
    expect(volumeText(0.555)).toBe("56%");
  });
});

describe("advanced rules", () => {
  it("cleans custom words and limits their length", () => {
    expect(cleanCustomWord(' "Vumo   Cloud" ')).toBe("Vumo Cloud");
    expect(cleanCustomWord("<it's>")).toBe("its");
    expect(canAddCustomWord("a".repeat(50))).toBe(true);
    expect(canAddCustomWord("a".repeat(51))).toBe(false);
    expect(canAddCustomWord("")).toBe(false);
  });

  it.each<[string, number | null]>([
    ["25", 25],
    ["0", 0],
    [" 7 ", 7],
    ["1500", 1500],
    ["", null],
    ["-", null],
    ["-3", null],
    ["2.5", null],
    ["12abc", null],
  ])("history limit text %j is %s", (text, limit) => {
    expect(parseHistoryLimit(text)).toBe(limit);
  });

  it("saves the auto submit key before enabling it, and Off alone", () => {
    expect(autoSubmitChanges("enter", false)).toEqual([
      { key: "auto_submit_key", value: "enter" },
      { key: "auto_submit", value: true },
    ]);
    expect(autoSubmitChanges("ctrl_enter", true)).toEqual([{ key: "auto_submit_key", value: "ctrl_enter" }]);
    expect(autoSubmitChanges("off", true)).toEqual([{ key: "auto_submit", value: false }]);
  });

  it("builds the accelerator choices and splits a choice back into the two settings", () => {
    const options = acceleratorOptions(
      {
        transcribe: ["auto", "gpu", "cpu"],
        gpu_devices: [
          { id: "0", name: "Radeon", total_vram_mb: 8192 },
          { id: "1", name: "Small", total_vram_mb: 512 },
        ],
      },
      "Auto",
    );
    expect(options.map((o) => o.label)).toEqual(["Auto", "Radeon (8.0 GB)", "Small (512 MB)", "CPU"]);
    expect(acceleratorValue({ transcribe_accelerator: "gpu", transcribe_gpu_device: "1" }, options)).toBe("gpu:1");
    expect(acceleratorValue({ transcribe_accelerator: "gpu", transcribe_gpu_device: "9" }, options)).toBe("auto");
    expect(acceleratorValue({}, options.slice(1))).toBe("gpu:0");
    expect(splitAccelerator("gpu:1")).toEqual({ accelerator: "gpu", device: "1" });
    expect(splitAccelerator("cpu")).toEqual({ accelerator: "cpu", device: null });
    expect(splitAccelerator("auto")).toEqual({ accelerator: "auto", device: null });
  });
});

describe("debug rules", () => {
  it("keeps the newest entries, holds them while paused and shows them on resume", () => {
    const buffer = new LogBuffer();
    for (let i = 0; i < 1500; i++) buffer.add(3, `line ${i}`);
    expect(buffer.flush()).toBe(true);
    expect(buffer.shown).toHaveLength(MAX_LOG_ENTRIES);
    expect(buffer.shown[0].message).toBe("line 500");

    buffer.paused = true;
    for (let i = 0; i < 10; i++) buffer.add(4, `paused ${i}`);
    expect(buffer.flush()).toBe(false);
    expect(buffer.shown.at(-1)?.message).toBe("line 1499");
    buffer.paused = false;
    expect(buffer.flush()).toBe(true);
    expect(buffer.shown.at(-1)?.message).toBe("paused 9");
    expect(buffer.shown).toHaveLength(MAX_LOG_ENTRIES);

    buffer.clear();
    expect(buffer.flush()).toBe(false);
    expect(buffer.shown).toEqual([]);
  });

  it("copies lines as time, tag and message", () => {
    const buffer = new LogBuffer();
    buffer.add(5, "boom", new Date(2026, 0, 1, 9, 5, 7));
    buffer.add(9, "odd", new Date(2026, 0, 1, 10, 0, 0));
    buffer.flush();
    expect(copyText(buffer.shown)).toBe("09:05:07 ERROR boom\n10:00:00 LOG odd");
  });

  it.each<[boolean | null, boolean | undefined, { checked: boolean; disabled: boolean; lockedText: boolean }]>([
    [true, true, { checked: false, disabled: true, lockedText: true }],
    [null, true, { checked: true, disabled: true, lockedText: false }],
    [false, undefined, { checked: true, disabled: false, lockedText: false }],
    [false, false, { checked: false, disabled: false, lockedText: false }],
  ])("update checks locked %s, setting %s", (locked, enabled, view) => {
    expect(updateChecksView(locked, enabled)).toEqual(view);
  });

  it("offers the custom sound theme only with both custom sounds", () => {
    expect(soundThemeOptions({ start: true, stop: false })).toEqual(["marimba", "pop"]);
    expect(soundThemeOptions({ start: true, stop: true })).toEqual(["marimba", "pop", "custom"]);
  });
});

const entry = (id: number, text = `entry ${id}`): HistoryEntry => ({
  id,
  file_name: `vumo-${id}.wav`,
  timestamp: 1765700000,
  saved: false,
  title: "",
  transcription_text: text,
  post_processed_text: null,
  post_process_prompt: null,
  post_process_requested: false,
  source_name: null,
  language: null,
  language_source: null,
});

describe("history list", () => {
  it("appends pages in place without repeats and takes live additions and changes", () => {
    const list = new HistoryList();
    expect(list.nextCursor()).toBeNull();
    list.reset([entry(5), entry(4)]);
    const array = list.entries;
    expect(list.applyUpdate({ action: "added", entry: entry(6) })).toBe(true);
    expect(list.nextCursor()).toBe(4);
    expect(list.appendPage([entry(4), entry(3)])).toBe(true);
    expect(list.appendPage([entry(3)])).toBe(false);
    expect(list.entries.map((e) => e.id)).toEqual([6, 5, 4, 3]);
    expect(list.applyUpdate({ action: "updated", entry: entry(5, "new text") })).toBe(true);
    expect(list.entries[1].transcription_text).toBe("new text");
    expect(list.applyUpdate({ action: "updated", entry: entry(9) })).toBe(false);
    expect(list.applyUpdate({ action: "added", entry: entry(5, "again") })).toBe(true);
    expect(list.entries.map((e) => e.id)).toEqual([5, 6, 4, 3]);
    expect(list.applyUpdate({ action: "deleted", id: 5 })).toBe(false);
    expect(list.change(4, (e) => ({ ...e, saved: true }))).toBe(true);
    expect(list.entries[2].saved).toBe(true);
    expect(list.remove(6)).toBe(true);
    expect(list.remove(6)).toBe(false);
    expect(list.entries.map((e) => e.id)).toEqual([5, 4, 3]);
    // The same array throughout: no page copies what came before it.
    expect(list.entries).toBe(array);
    list.reset([entry(1)]);
    expect(list.entries.map((e) => e.id)).toEqual([1]);
    expect(list.appendPage([entry(3)])).toBe(true);
  });

  it("formats times and shows an unreadable timestamp as it is", () => {
    expect(formatTimestamp("yesterday", "en")).toBe("yesterday");
    expect(formatTimestamp(0, "en")).toMatch(/19(69|70)/);
    expect(clockText(75.9)).toBe("1:15");
    expect(clockText(Number.NaN)).toBe("0:00");
  });
});

describe("post-processing rules", () => {
  it("derives the provider's values and the model options", () => {
    const view = providerView({
      post_process_providers: [
        { id: "openai", label: "OpenAI", base_url: "https://a" },
        { id: "custom", label: "Custom", base_url: "http://b", api_format: "anthropic" },
      ],
      post_process_provider_id: "custom",
      post_process_api_keys: { custom: "k" },
      post_process_models: { custom: "m" },
    });
    expect(view).toMatchObject({ providerId: "custom", baseUrl: "http://b", apiFormat: "anthropic", apiKey: "k", model: "m" });
    expect(providerView(null).providerId).toBe("openai");
    expect(modelOptions([" a ", "b", "", "a"], "c ")).toEqual(["a", "b", "c"]);
    expect(modelOptions(["a"], "a")).toEqual(["a"]);
  });

  it("enables Update Prompt only for a real change", () => {
    const saved = { id: "p", name: "Polish", prompt: "Fix ${output}\n" };
    expect(canUpdatePrompt("Polish  ", "Fix ${output}", saved)).toBe(false);
    expect(canUpdatePrompt("Polished", "Fix ${output}", saved)).toBe(true);
    expect(canUpdatePrompt("Polish", " ", saved)).toBe(false);
    expect(canUpdatePrompt("Polish", "Fix it", null)).toBe(false);
  });
});
