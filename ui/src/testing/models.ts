// Registry records for tests, built from catalogue models.

import type { ModelInfo } from "../../shared/bindings";
import { uiCatalog } from "../models/catalog";

export function registryModel(id: string, fields: Partial<ModelInfo> = {}): ModelInfo {
  const model = uiCatalog.models.find((m) => m.id === id);
  return {
    id,
    name: model?.name ?? id,
    description: model?.description ?? "",
    filename: `${id}-Q8_0.gguf`,
    source: model ? { HuggingFace: { repo_id: model.repository, revision: "main" } } : "Local",
    size_mb: model?.files?.[model.quant ?? ""] ? model.files[model.quant!].size / 1_048_576 : 100,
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
    // Most view tests are about choosing among models the engine runs.
    is_runnable: true,
    ...fields,
  };
}
