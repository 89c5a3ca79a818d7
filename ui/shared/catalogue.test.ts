// Every translation document must hold exactly the English keys, and each
// text must keep the placeholders, markup tags and ${output} of its English
// text. Languages of the table that have no document yet are listed as todo.

import { existsSync, readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import catalogDocument from "../../src/catalog/catalog.json";
import { INTERFACE_LANGUAGES } from "./languages";

type Catalogue = { [key: string]: string | Catalogue };

const localesDir = resolve(import.meta.dirname, "../locales");

function load(code: string): Catalogue {
  return JSON.parse(readFileSync(resolve(localesDir, code, "translation.json"), "utf8"));
}

function flatten(doc: Catalogue, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(doc)) {
    const path = prefix + key;
    if (typeof value === "string") out.set(path, value);
    else for (const [k, v] of flatten(value, `${path}.`)) out.set(k, v);
  }
  return out;
}

// The parts of a text that a translation must carry over unchanged.
function tokens(text: string): string[] {
  const found = [
    ...[...text.matchAll(/\{\{\s*([^}]+?)\s*\}\}/g)].map((m) => `{{${m[1]}}}`),
    ...[...text.matchAll(/<\/?[A-Za-z0-9]+\s*\/?>/g)].map((m) => m[0].replace(/\s+/g, "")),
    ...[...text.matchAll(/\$\{output\}/g)].map((m) => m[0]),
  ];
  return found.sort();
}

const english = flatten(load("en"));
const onDisk = readdirSync(localesDir).filter((code) =>
  existsSync(resolve(localesDir, code, "translation.json")),
);

describe("translation catalogue", () => {
  it("English holds the 812 keys in 18 sections with five plural pairs", () => {
    expect(english.size).toBe(812);
    expect(new Set([...english.keys()].map((k) => k.split(".")[0])).size).toBe(18);
    const plurals = [...english.keys()].filter((k) => k.endsWith("_one"));
    expect(plurals.map((k) => k.slice(0, -4)).sort()).toEqual([
      "languagePicker.alreadyAdded",
      "onboarding.welcome.hint.weak",
      "secureInput.blockedNoCulprit",
      "secureInput.blockedWithCulprit",
      "settings.models.untestedHidden",
    ]);
    for (const key of plurals) expect(english.has(key.replace(/_one$/, "_other"))).toBe(true);
  });

  it("describes every catalogue model that has a description, in its words", () => {
    const described = (catalogDocument.models as { id: string; description?: string }[]).filter((m) => m.description);
    const table = [...english].filter(([key]) => key.startsWith("modelDescriptions."));
    expect(new Map(table)).toEqual(new Map(described.map((m) => [`modelDescriptions.${m.id}`, m.description])));
  });

  it("every document on disk belongs to an interface language", () => {
    expect(onDisk.filter((code) => !INTERFACE_LANGUAGES.includes(code))).toEqual([]);
  });

  for (const code of INTERFACE_LANGUAGES.filter((c) => c !== "en")) {
    if (!onDisk.includes(code)) {
      it.todo(`${code}: translation not written yet (English is shown)`);
      continue;
    }
    it(`${code} has exactly the English keys, placeholders and tags`, () => {
      const doc = flatten(load(code));
      const missing = [...english.keys()].filter((k) => !doc.has(k));
      const extra = [...doc.keys()].filter((k) => !english.has(k));
      expect({ missing, extra }).toEqual({ missing: [], extra: [] });
      const mismatched = [...english].flatMap(([key, text]) => {
        const translated = doc.get(key)!;
        const want = tokens(text).join(" ");
        const got = tokens(translated).join(" ");
        return want === got && translated.trim() !== "" ? [] : [`${key}: ${got} ≠ ${want}`];
      });
      expect(mismatched).toEqual([]);
    });
  }
});

// A typing the user's own key or click stopped may still have sent one
// character of the text after it, and that character is the rest's first
// too: the key and click notices say so as the focus notice says it of a
// focus move. Each language's words for "it is also the first of the rest",
// as its focus notice has them.
const FIRST_OF_THE_REST: Record<string, string> = {
  ar: "وهو أيضًا أول الباقي",
  bg: "и той е и първият от останалото",
  ca: "i també és el primer de la resta",
  cs: "a ten je zároveň prvním znakem zbytku",
  da: "og det er også det første i resten",
  de: "es ist auch das erste des Rests",
  en: "and it is also the first of the rest",
  es: "y también es el primero del resto",
  fr: "et c’est aussi le premier de la suite",
  he: "והוא גם הראשון בשאר",
  hi: "और वही बाकी का पहला वर्ण भी है",
  id: "dan karakter itu juga yang pertama dari sisanya",
  it: "ed è anche il primo del resto",
  ja: "その文字は残りの先頭にも含まれています",
  ko: "그 글자는 나머지의 첫 글자이기도 합니다",
  ne: "र त्यो बाँकीको पहिलो वर्ण पनि हो",
  nl: "en dat is ook het eerste van de rest",
  pl: "i jest on też pierwszym znakiem reszty",
  pt: "e ele também é o primeiro do resto",
  ru: "и он же — первый символ остатка",
  sv: "och det är också det första i resten",
  tr: "o karakter kalanın da ilk karakteridir",
  uk: "і він же — перший символ решти",
  vi: "và đó cũng là ký tự đầu tiên của phần còn lại",
  zh: "它也是其余部分的第一个字符",
  "zh-TW": "它也是其餘部分的第一個字元",
};

describe("the one character a stopped typing may still send", () => {
  it.each(onDisk)("%s: the key and the click notice tell of it as the focus notice does", (code) => {
    const errors = flatten(load(code));
    const phrase = FIRST_OF_THE_REST[code];
    const told = ["typingFocusMoved", "typingStoppedByKey", "typingStoppedByClick"].filter((key) =>
      errors.get(`errors.${key}`)?.includes(phrase),
    );
    expect(told).toEqual(["typingFocusMoved", "typingStoppedByKey", "typingStoppedByClick"]);
  });
});
