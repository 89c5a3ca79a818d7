// Shown name and description of a registry model. Apart from the other model
// views so that the footer's model control has them without the catalogue,
// which it loads only when its list opens.

import type { TFunction } from "i18next";
import type { ModelInfo } from "../../shared/bindings";
import type { CatalogModel, UiCatalog } from "./catalog";
import shippedDocument from "./shippedModels.json";

// The models that come with the program, by registry id. The registry lists
// them as files of the models folder, like the ones the user adds, but they
// are measured, graded and recommended like the catalogue's.
const SHIPPED = new Map(shippedDocument.models.map((m) => [m.id, m]));

export const isShippedModel = (id: string): boolean => SHIPPED.has(id);

// The models that come with the program and are not on disk (deleted): the
// Models page offers to put them back.
export const missingShippedModels = (models: readonly Pick<ModelInfo, "id" | "is_downloaded">[]): string[] =>
  [...SHIPPED.keys()].filter((id) => !models.some((m) => m.id === id && m.is_downloaded));

// A model the user put into the models folder (not one that came with the program).
export const isUserAdded = (model: Pick<ModelInfo, "id" | "is_custom">): boolean =>
  model.is_custom && !isShippedModel(model.id);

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
  const shipped = catalog ? catalog.shippedModels.get(model.id) : SHIPPED.get(model.id);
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
