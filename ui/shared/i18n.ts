// Translations of both pages: one catalogue of dotted keys in every interface
// language, English as the fallback. English comes with the shared chunk, so
// the first render has its texts; every other language is a chunk of its own,
// loaded when a page switches to it (a page carries only the languages it
// shows, not all 26).

import i18n, { type BackendModule, type ResourceKey } from "i18next";
import { initReactI18next } from "react-i18next";
import { commands } from "./bindings";
import { locale } from "./bridge";
import english from "../locales/en/translation.json";
import {
  applyDocumentLanguage,
  matchLanguage,
  supportedLanguages,
  type SupportedLanguage,
} from "./languages";

type Catalogue = { [key: string]: string | Catalogue };

const documents = import.meta.glob<Catalogue>(["../locales/*/translation.json", "!../locales/en/translation.json"], {
  import: "default",
});

// Loaders of the documents by language code (the folder name); English is
// bundled.
const loaders: Readonly<Record<string, () => Promise<Catalogue>>> = {
  ...Object.fromEntries(Object.entries(documents).map(([path, load]) => [path.split("/").at(-2)!, load])),
  en: () => Promise.resolve(english as Catalogue),
};

// The document of one language, loaded on first use; null for a language
// without one.
export async function loadCatalogue(code: string): Promise<Catalogue | null> {
  const load = loaders[code];
  return load ? load() : null;
}

export const SUPPORTED_LANGUAGES: readonly SupportedLanguage[] = supportedLanguages(Object.keys(loaders));
export const SUPPORTED_CODES: readonly string[] = SUPPORTED_LANGUAGES.map((l) => l.code);

// Every document holds only the `_one` and `_other` forms of a plural key.
// For languages whose plural rules also name zero, two, few or many, those
// categories read the language's own `_other` text rather than falling back
// to English.
function withPluralForms(code: string, doc: Catalogue): Catalogue {
  let categories: string[];
  try {
    categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
  } catch {
    return doc;
  }
  const extra = categories.filter((c) => c !== "one" && c !== "other");
  if (extra.length === 0) return doc;
  const walk = (node: Catalogue): Catalogue => {
    const out: Catalogue = {};
    for (const [key, value] of Object.entries(node)) {
      out[key] = typeof value === "string" ? value : walk(value);
    }
    for (const [key, value] of Object.entries(node)) {
      if (typeof value !== "string" || !key.endsWith("_other")) continue;
      const stem = key.slice(0, -"_other".length);
      for (const category of extra) out[`${stem}_${category}`] ??= value;
    }
    return out;
  };
  return walk(doc);
}

// Hands i18next a language's document when it first switches to it.
const lazyDocuments: BackendModule = {
  type: "backend",
  init() {},
  read(language, _namespace, done) {
    loadCatalogue(language).then(
      (doc) => done(null, doc ? (withPluralForms(language, doc) as ResourceKey) : {}),
      (error: unknown) => done(String(error), null),
    );
  },
};

i18n.on("languageChanged", (code) => applyDocumentLanguage(code));

void i18n.use(lazyDocuments).use(initReactI18next).init({
  resources: { en: { translation: withPluralForms("en", english as Catalogue) } },
  // The bundled English and the documents the backend loads live together.
  partialBundledLanguages: true,
  lng: "en",
  fallbackLng: "en",
  // zh-TW falls back to English, not to the Simplified Chinese document.
  load: "currentOnly",
  interpolation: { escapeValue: false },
  returnNull: false,
  react: { useSuspense: false },
});

// Matches a locale text to one of the languages that have a document.
export function matchInterfaceLanguage(text: string | null | undefined): string | null {
  return matchLanguage(text, SUPPORTED_CODES);
}

// The start-up choice of the interface language: the setting `app_language`
// when set, else the operating system's locale. Never fails: a failure keeps
// the current language.
export async function syncLanguageFromSettings(): Promise<void> {
  try {
    const settings = await commands.getAppearanceSettings();
    const stored = settings.status === "ok" ? settings.data.app_language : undefined;
    const target = stored
      ? matchInterfaceLanguage(stored)
      : matchInterfaceLanguage(await locale());
    if (target && target !== i18n.language) await i18n.changeLanguage(target);
  } catch (error) {
    console.warn("Failed to sync language from settings:", error);
  }
}

// The page's start in its interface language: the language the native side
// handed over as it created the window (the setting `app_language`), its
// texts loaded, so that the first render draws in it rather than in English
// until the settings are answered. Never fails; without a hint, or for a
// language without a document, the language stays as it is.
export async function applyStartLanguage(): Promise<void> {
  const target = matchInterfaceLanguage(window.__VUMO_START__?.language);
  if (!target || target === i18n.language) return;
  try {
    await i18n.changeLanguage(target);
  } catch (error) {
    console.warn("Failed to load the start language:", error);
  }
}

void syncLanguageFromSettings();

export default i18n;
