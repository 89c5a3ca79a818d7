import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { buildSpeechLanguages, nativeName } from "../src/components/languages/spokenLanguages";
import { catalogForPageDocument, trimCatalog } from "./catalogForPages";

describe("the catalogue the pages get", () => {
  const full = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../src/catalog/catalog.json"), "utf8"));
  const trimmed = trimCatalog(full) as typeof full;

  it("has no file digests or repository revisions", () => {
    const text = JSON.stringify(trimmed);
    expect(text).not.toMatch(/"sha256"|"revision"|"previousRevisions"/);
    expect(text).not.toMatch(/[0-9a-f]{40}/);
    expect(text.length).toBeLessThan(JSON.stringify(full).length * 0.8);
  });

  it("keeps everything else the pages read", () => {
    const strip = (model: Record<string, unknown>) => {
      const { revision: _r, previousRevisions: _p, files, ...rest } = model;
      const sizes = Object.fromEntries(
        Object.entries((files ?? {}) as Record<string, Record<string, unknown>>).map(([quant, file]) => {
          const { sha256: _s, ...kept } = file;
          return [quant, kept];
        }),
      );
      return { ...rest, ...(files ? { files: sizes } : {}) };
    };
    expect(trimmed.models).toEqual(full.models.map(strip));
    expect(trimmed.results).toEqual(full.results);
    expect(trimmed.methodology).toEqual(full.methodology);
    expect(trimmed.languageDetector).toBe(full.languageDetector);
  });

  it("names every speech language in its own language, as the page would", () => {
    const served = catalogForPageDocument(full) as typeof full & { nativeNames: Record<string, string> };
    const codes = buildSpeechLanguages(full.models).map((entry) => entry.code);
    expect(Object.keys(served.nativeNames).sort()).toEqual([...codes].sort());
    for (const code of codes) expect(served.nativeNames[code], code).toBe(nativeName(code));
    expect(served.nativeNames.de).toBe("Deutsch");
  });
});
