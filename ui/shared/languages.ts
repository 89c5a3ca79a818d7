// The interface languages: the table of the 26 languages the pages are
// translated into, how a locale text is matched to one of them, the text
// direction of a language and the font rule for CJK texts.

export interface LanguageInfo {
  name: string;
  nativeName: string;
  priority: number;
  direction?: "rtl";
}

export const LANGUAGE_METADATA: Readonly<Record<string, LanguageInfo>> = {
  en: { name: "English", nativeName: "English", priority: 1 },
  zh: { name: "Simplified Chinese", nativeName: "简体中文", priority: 2 },
  "zh-TW": { name: "Traditional Chinese", nativeName: "繁體中文", priority: 3 },
  es: { name: "Spanish", nativeName: "Español", priority: 4 },
  fr: { name: "French", nativeName: "Français", priority: 5 },
  de: { name: "German", nativeName: "Deutsch", priority: 6 },
  ja: { name: "Japanese", nativeName: "日本語", priority: 7 },
  ko: { name: "Korean", nativeName: "한국어", priority: 8 },
  vi: { name: "Vietnamese", nativeName: "Tiếng Việt", priority: 9 },
  pl: { name: "Polish", nativeName: "Polski", priority: 10 },
  it: { name: "Italian", nativeName: "Italiano", priority: 11 },
  ru: { name: "Russian", nativeName: "Русский", priority: 12 },
  uk: { name: "Ukrainian", nativeName: "Українська", priority: 13 },
  pt: { name: "Portuguese", nativeName: "Português", priority: 14 },
  cs: { name: "Czech", nativeName: "Čeština", priority: 15 },
  tr: { name: "Turkish", nativeName: "Türkçe", priority: 16 },
  ar: { name: "Arabic", nativeName: "العربية", priority: 17, direction: "rtl" },
  he: { name: "Hebrew", nativeName: "עברית", priority: 18, direction: "rtl" },
  sv: { name: "Swedish", nativeName: "Svenska", priority: 19 },
  bg: { name: "Bulgarian", nativeName: "Български", priority: 20 },
  nl: { name: "Dutch", nativeName: "Nederlands", priority: 21 },
  ne: { name: "Nepali", nativeName: "नेपाली", priority: 22 },
  hi: { name: "Hindi", nativeName: "हिन्दी", priority: 23 },
  da: { name: "Danish", nativeName: "Dansk", priority: 24 },
  ca: { name: "Catalan", nativeName: "Català", priority: 25 },
  id: { name: "Indonesian", nativeName: "Bahasa Indonesia", priority: 26 },
};

// The 26 codes in priority order.
export const INTERFACE_LANGUAGES: readonly string[] = Object.entries(LANGUAGE_METADATA)
  .sort(([, a], [, b]) => a.priority - b.priority)
  .map(([code]) => code);

export interface SupportedLanguage {
  code: string;
  name: string;
  nativeName: string;
  priority?: number;
}

// One entry per translation document, ordered by priority; documents without
// a table row come last, by name.
export function supportedLanguages(codes: Iterable<string>): SupportedLanguage[] {
  const list: SupportedLanguage[] = [];
  for (const code of codes) {
    const info = LANGUAGE_METADATA[code];
    if (info) {
      list.push({ code, name: info.name, nativeName: info.nativeName, priority: info.priority });
    } else {
      console.warn(`Missing metadata for locale ${code}`);
      list.push({ code, name: code, nativeName: code });
    }
  }
  return list.sort((a, b) => {
    if (a.priority !== undefined && b.priority !== undefined) return a.priority - b.priority;
    if (a.priority !== undefined) return -1;
    if (b.priority !== undefined) return 1;
    return a.name.localeCompare(b.name);
  });
}

// Matches a locale text (zh_Hant_TW, pt-BR, yue...) to one of `codes`, spelled
// as in that list; null when none fits. No aliases (iw, no) are applied.
export function matchLanguage(
  locale: string | null | undefined,
  codes: readonly string[] = INTERFACE_LANGUAGES,
): string | null {
  if (!locale) return null;
  const lower = locale.toLowerCase().replace(/_/g, "-");
  const parts = lower.split("-");
  const base = parts[0];
  const hant = parts.includes("hant");
  const hans = parts.includes("hans");
  const chineseRegion = parts.some((p) => p === "tw" || p === "hk" || p === "mo");
  const find = (candidate: string) => codes.find((c) => c.toLowerCase() === candidate) ?? null;
  const whole = find(lower);
  if (whole) return whole;
  let candidate = base;
  if (base === "zh" && (hant || (chineseRegion && !hans))) candidate = "zh-tw";
  else if (base === "yue") candidate = hans ? "zh" : "zh-tw";
  return find(candidate);
}

export type Direction = "rtl" | "ltr";

export function languageDirection(code: string | null | undefined): Direction {
  if (!code) return "ltr";
  const base = code.split("-")[0].toLowerCase();
  return LANGUAGE_METADATA[base]?.direction === "rtl" ? "rtl" : "ltr";
}

export function applyDocumentLanguage(code: string): void {
  const root = document.documentElement;
  root.dir = languageDirection(code);
  root.lang = code;
}

const CJK = /[\p{Script=Han}\p{Script=Hangul}\p{Script=Hiragana}\p{Script=Katakana}]/u;

// The font class that CJK texts need to render with the CJK subset face
// whatever the interface language is.
export function cjkClass(text: string): string | undefined {
  return CJK.test(text) ? "font-cjk-subset" : undefined;
}
