// The model catalogue as the pages read it: the document the native side
// compiles, without the SHA-256 digests of the model files and the repository
// revisions, which only the native downloads check. The pages never read
// them, and they are a quarter of the document. It brings each speech
// language's name in its own language, worked out here once: in the page each
// name loads its language's data, over a second for the hundred languages on
// a busy machine, before the first onboarding screen can draw.

import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { buildSpeechLanguages, type CatalogueModel } from "../src/components/languages/spokenLanguages";

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

const HASH_FIELDS = new Set(["sha256", "revision", "previousRevisions"]);

export function trimCatalog(document: Json): Json {
  if (Array.isArray(document)) return document.map(trimCatalog);
  if (document === null || typeof document !== "object") return document;
  return Object.fromEntries(
    Object.entries(document)
      .filter(([key]) => !HASH_FIELDS.has(key))
      .map(([key, value]) => [key, trimCatalog(value)]),
  );
}

// The document the pages get: trimmed, with `nativeNames` (code -> name).
export function catalogForPageDocument(document: Json): Json {
  const trimmed = trimCatalog(document) as { [key: string]: Json };
  const models = (trimmed.models ?? []) as unknown as CatalogueModel[];
  const nativeNames = Object.fromEntries(buildSpeechLanguages(models).map((entry) => [entry.code, entry.nativeName]));
  return { ...trimmed, nativeNames };
}

// Serves that document wherever a page imports `catalogPath`.
export function catalogForPages(catalogPath: string): Plugin {
  return {
    name: "vumo-catalog-for-pages",
    enforce: "pre",
    load(id) {
      if (id !== catalogPath) return null;
      this.addWatchFile(catalogPath);
      return JSON.stringify(catalogForPageDocument(JSON.parse(readFileSync(catalogPath, "utf8")) as Json));
    },
  };
}
