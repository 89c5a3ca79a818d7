// Shown name and description of a registry model. Apart from the other model
// views so that the footer's model control has them without the catalogue.

import type { TFunction } from "i18next";
import type { ModelInfo } from "../../shared/bindings";

export function modelDisplayName(model: Pick<ModelInfo, "id" | "name">, t: TFunction): string {
  return t(`onboarding.models.${model.id}.name`, { defaultValue: "" }) || model.name;
}

export function modelDisplayDescription(
  model: Pick<ModelInfo, "id" | "description" | "is_custom">,
  t: TFunction,
): string {
  if (model.is_custom) return t("onboarding.customModelDescription");
  return t(`onboarding.models.${model.id}.description`, { defaultValue: "" }) || model.description;
}
