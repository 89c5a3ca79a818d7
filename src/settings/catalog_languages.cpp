/*
 * Joins the language lists of the built-in catalog's "asr" models into one, in catalog order,
 * without normalising or deduplicating.
 */
#include "settings/catalog_languages.h"

#include "catalog/catalog.h"

namespace vumo::settings {

std::vector<std::string> catalog_language_codes() {
  std::vector<std::string> tags;
  for (const auto& model : catalog::builtin_catalog().models)
    if (model.role == "asr") tags.insert(tags.end(), model.languages.begin(), model.languages.end());
  return tags;
}

}  // namespace vumo::settings
