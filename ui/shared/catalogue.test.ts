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
  it("English holds the 805 keys in 18 sections with five plural pairs", () => {
    expect(english.size).toBe(805);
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
