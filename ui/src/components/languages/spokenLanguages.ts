// The vocabulary of spoken languages: codes, names in any display language,
// the list of speech languages with its search, the system's languages and
// the Chinese script choices.

import type { ChineseScript } from "../../../shared/bindings";

const ALIASES: Readonly<Record<string, string>> = { tl: "fil", no: "nb", iw: "he", jw: "jv" };

export function normalizeCode(code: string): string {
  const base = code.trim().toLowerCase().split("-")[0];
  return ALIASES[base] ?? base;
}

export function sameLanguage(a: string, b: string): boolean {
  return normalizeCode(a) === normalizeCode(b);
}

export function modelSupports(modelLanguages: readonly string[], code: string): boolean {
  const wanted = code.trim().toLowerCase();
  return modelLanguages.some(
    (language) => language.toLowerCase() === wanted || sameLanguage(language, code),
  );
}

export const CHINESE_LANGUAGES: readonly string[] = ["zh", "yue"];

export function isChinese(code: string): boolean {
  return CHINESE_LANGUAGES.includes(normalizeCode(code));
}

// One name table per display language: building one loads that language's
// data, far dearer than a look-up, and the language lists ask for hundreds
// of names (sorting them asks again for each comparison).
const nameTables = new Map<string, Intl.DisplayNames | null>();

function nameTable(displayLanguage: string): Intl.DisplayNames | null {
  let table = nameTables.get(displayLanguage);
  if (table === undefined) {
    try {
      table = new Intl.DisplayNames([displayLanguage, "en"], { type: "language" });
    } catch {
      table = null;
    }
    nameTables.set(displayLanguage, table);
  }
  return table;
}

// The name of a code in a display language; the code itself when the browser
// knows no name for it.
export function languageName(code: string, displayLanguage: string): string {
  try {
    return nameTable(displayLanguage)?.of(code === "nb" ? "no" : code) || code;
  } catch {
    return code;
  }
}

const CASED_SCRIPT = /^[\p{Script=Latin}\p{Script=Cyrillic}\p{Script=Greek}\p{Script=Armenian}]/u;

// The name of a code in its own language, starting with a capital where its
// script has one.
export function nativeName(code: string): string {
  const name = languageName(code, code);
  if (!CASED_SCRIPT.test(name)) return name;
  let upper: string;
  try {
    upper = name[0].toLocaleUpperCase(code);
  } catch {
    upper = name[0].toUpperCase();
  }
  return upper + name.slice(1);
}

export function formatLanguageList(codes: readonly string[], displayLanguage: string): string {
  const names = codes.map((code) => languageName(code, displayLanguage));
  try {
    return new Intl.ListFormat(displayLanguage, { type: "conjunction" }).format(names);
  } catch {
    return names.join(", ");
  }
}

export const SEARCH_SYNONYMS: Readonly<Record<string, readonly string[]>> = {
  zh: ["chinese", "mandarin", "putonghua", "guoyu", "普通话", "國語", "汉语", "華語", "中文"],
  yue: ["cantonese", "广东话", "廣東話", "粤语", "粵語"],
  fa: ["farsi"],
  fil: ["tagalog", "pilipino"],
  nb: ["norwegian", "bokmål", "bokmal"],
  ms: ["malaysian", "melayu"],
  id: ["indonesian", "bahasa"],
  he: ["ivrit"],
  hi: ["hindustani"],
  ja: ["nihongo"],
  ko: ["hangul", "hangugeo"],
};

export interface LanguageEntry {
  code: string;
  nativeName: string;
}

export interface CatalogueModel {
  role: string;
  languages: readonly string[];
}

// One entry per normalised language of the speech models, the languages that
// most models hear first; ties by English name. `nativeNames` holds names
// worked out ahead (the build's); the others are asked for.
export function buildSpeechLanguages(
  models: readonly CatalogueModel[],
  nativeNames: Readonly<Record<string, string>> = {},
): LanguageEntry[] {
  const counts = new Map<string, number>();
  for (const model of models) {
    if (model.role !== "asr") continue;
    for (const code of new Set(model.languages.map(normalizeCode))) {
      counts.set(code, (counts.get(code) ?? 0) + 1);
    }
  }
  return [...counts]
    .sort(
      ([a, countA], [b, countB]) =>
        countB - countA || languageName(a, "en").localeCompare(languageName(b, "en")),
    )
    .map(([code]) => ({ code, nativeName: nativeNames[code] ?? nativeName(code) }));
}

export class SpeechLanguages {
  private readonly rank: Map<string, number>;

  constructor(readonly entries: readonly LanguageEntry[]) {
    this.rank = new Map(entries.map((entry, index) => [entry.code, index]));
  }

  entry(code: string): LanguageEntry {
    const normalized = normalizeCode(code);
    const rank = this.rank.get(normalized);
    return rank === undefined
      ? { code: normalized, nativeName: nativeName(normalized) }
      : this.entries[rank];
  }

  rankOf(code: string): number {
    return this.rank.get(normalizeCode(code)) ?? this.entries.length;
  }

  order(codes: readonly string[]): LanguageEntry[] {
    const unique = [...new Set(codes.map(normalizeCode))];
    return unique
      .sort(
        (a, b) =>
          this.rankOf(a) - this.rankOf(b) ||
          languageName(a, "en").localeCompare(languageName(b, "en")),
      )
      .map((code) => this.entry(code));
  }
}

// Prefix matches first, then substring matches, each group in list order.
export function searchLanguages(
  query: string,
  displayLanguage: string,
  list: readonly LanguageEntry[],
): LanguageEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...list];
  const prefix: LanguageEntry[] = [];
  const inner: LanguageEntry[] = [];
  for (const entry of list) {
    const candidates = [
      entry.nativeName,
      languageName(entry.code, displayLanguage),
      languageName(entry.code, "en"),
      entry.code,
      ...(SEARCH_SYNONYMS[entry.code] ?? []),
    ].map((c) => c.toLowerCase());
    if (candidates.some((c) => c.startsWith(q))) prefix.push(entry);
    else if (candidates.some((c) => c.includes(q))) inner.push(entry);
  }
  return [...prefix, ...inner];
}

declare global {
  interface Window {
    __VUMO_SYSTEM_LANGUAGES__?: { languages: string[]; chinese_script: ChineseScript | null };
  }
}

function browserLocale(): string {
  return navigator.language || "en-US";
}

// The languages the system suggests: those handed over by the native side,
// else the browser locale's language (with English) when models hear it.
export function systemLanguages(speech: SpeechLanguages): string[] {
  const injected = window.__VUMO_SYSTEM_LANGUAGES__?.languages;
  if (injected && injected.length > 0) return [...injected];
  const code = normalizeCode(browserLocale());
  if (code !== "en" && speech.entries.some((entry) => entry.code === code)) return [code, "en"];
  return ["en"];
}

export type ChineseScriptChoice = "zh-Hans" | "zh-Hant" | "zh-HK";

export const CHINESE_SCRIPT_CHOICES: readonly {
  id: ChineseScriptChoice;
  characters: string;
  lang: string;
  setting: ChineseScript;
}[] = [
  { id: "zh-Hans", characters: "简体", lang: "zh-CN", setting: "simplified" },
  { id: "zh-Hant", characters: "繁體", lang: "zh-TW", setting: "traditional_tw" },
  { id: "zh-HK", characters: "繁體", lang: "zh-HK", setting: "traditional_hk" },
];

export function defaultChineseScriptChoice(): ChineseScriptChoice {
  const injected = window.__VUMO_SYSTEM_LANGUAGES__?.chinese_script;
  const byScript = CHINESE_SCRIPT_CHOICES.find((choice) => choice.setting === injected);
  if (byScript) return byScript.id;
  const locale = browserLocale().toLowerCase();
  if (locale.includes("hk") || locale.includes("mo")) return "zh-HK";
  if (locale.includes("tw") || locale.includes("hant")) return "zh-Hant";
  return "zh-Hans";
}
