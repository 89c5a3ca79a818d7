// Shown name and description of a registry model. Apart from the other model
// views so that the footer's model control has them without the catalogue,
// which it loads only when its list opens.

import type { TFunction } from "i18next";
import type { ModelInfo } from "../../shared/bindings";
import type { CatalogModel, UiCatalog } from "./catalog";

export function hubRepo(info: Pick<ModelInfo, "source">): string | null {
  const source = info.source as unknown;
  if (source && typeof source === "object" && "HuggingFace" in source) {
    return (source as { HuggingFace: { repo_id?: string } }).HuggingFace?.repo_id ?? null;
  }
  return null;
}

export function modelDisplayName(model: Pick<ModelInfo, "id" | "name">, t: TFunction): string {
  return t(`onboarding.models.${model.id}.name`, { defaultValue: "" }) || model.name;
}

// Without the catalogue (not loaded yet), a model it describes shows its
// registry description.
export function modelDisplayDescription(
  model: Pick<ModelInfo, "id" | "description" | "is_custom" | "source">,
  t: TFunction,
  catalog: UiCatalog | undefined,
): string {
  const shipped = catalog?.shippedModels.get(model.id);
  if (model.is_custom && !shipped) return t("onboarding.customModelDescription");
  const legacy = t(`onboarding.models.${model.id}.description`, { defaultValue: "" });
  if (legacy) return legacy;
  if (shipped) return shipped.description;
  const repo = hubRepo(model);
  const entry = repo ? catalog?.models.find((m) => m.repository === repo) : undefined;
  return entry ? catalogDescription(entry, t) : model.description;
}

// A catalogue model's description in the interface language: the translated
// table keyed by the model's id, else the catalogue's own (English) text.
export function catalogDescription(model: Pick<CatalogModel, "id" | "description">, t: TFunction): string {
  if (!model.description) return "";
  return t(`modelDescriptions.${model.id}`, { defaultValue: "" }) || model.description;
}
