// The model catalogue as the pages read it: the document the native side
// compiles, without the SHA-256 digests of the model files and the repository
// revisions, which only the native downloads check. The pages never read
// them, and they are a quarter of the document.

import { readFileSync } from "node:fs";
import type { Plugin } from "vite";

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

// Serves the trimmed document wherever a page imports `catalogPath`.
export function catalogForPages(catalogPath: string): Plugin {
  return {
    name: "vumo-catalog-for-pages",
    enforce: "pre",
    load(id) {
      if (id !== catalogPath) return null;
      this.addWatchFile(catalogPath);
      return JSON.stringify(trimCatalog(JSON.parse(readFileSync(catalogPath, "utf8")) as Json));
    },
  };
}
