// Registry records built from the compiled-in catalogue, for the end-to-end
// runs.
import { readFileSync } from "node:fs";

const catalog = JSON.parse(readFileSync(new URL("../../../src/catalog/catalog.json", import.meta.url), "utf8"));

// The ids of the curated speech models, which the registry always lists.
export function curatedIds() {
  return catalog.models.filter((m) => m.curated === true && m.role === "asr").map((m) => m.id);
}

export function registryModel(id, fields = {}) {
  const model = catalog.models.find((m) => m.id === id);
  const file = model?.files?.[model.quant];
  return {
    id,
    name: model?.name ?? id,
    description: model?.description ?? "Your own model",
    filename: file?.filename ?? `${id}.gguf`,
    source: model ? { HuggingFace: { repo_id: model.repository, revision: "main" } } : "Local",
    size_mb: file ? file.size / 1_048_576 : 150,
    is_downloaded: false,
    is_downloading: false,
    partial_size: 0,
    accuracy_score: 0,
    speed_score: 0,
    supports_translation: model?.capabilities?.translate ?? false,
    is_recommended: false,
    supported_languages: model?.languages ?? ["en"],
    supports_language_selection: true,
    is_custom: !model,
    supports_streaming: model?.capabilities?.streaming ?? false,
    supports_language_detection: false,
    is_runnable: true,
    ...fields,
  };
}
