/*
 * Loads the compiled-in model catalog and answers lookups on it. The text passes through
 * `parse_catalog` and a schema test, and the outcome, good or bad, is kept in a function-local
 * static. `builtin_catalog` and `language_detector_spec` build on that value, so callers share one
 * parsed copy for the life of the process.
 */
#include "catalog/catalog.h"

#include <utility>

#include "catalog/catalog_text.h"

namespace vumo::catalog {

std::expected<Catalog, std::string> load_catalog(std::string_view text) {
  auto parsed = parse_catalog(text);
  if (!parsed) {
    return std::unexpected("bundled catalog.json is valid JSON matching the catalog schema: " + parsed.error());
  }
  if (parsed->schema != kCatalogSchema) {
    return std::unexpected("assertion `left == right` failed: bundled catalog.json has an unsupported schema\n  left: " +
                           std::to_string(parsed->schema) + "\n right: " + std::to_string(kCatalogSchema));
  }
  return std::move(*parsed);
}

const std::expected<Catalog, std::string>& load_builtin_catalog() {
  // A function-local static is initialised exactly once; threads that arrive
  // during the parse wait for it, later reads take no lock.
  static const std::expected<Catalog, std::string> loaded = load_catalog(catalog_text());
  return loaded;
}

const Catalog& builtin_catalog() {
  static const Catalog empty;
  // A load error is not reported here; callers needing the reason ask `load_builtin_catalog`.
  const auto& loaded = load_builtin_catalog();
  return loaded ? *loaded : empty;
}

const CatalogFile* default_quant_file(const CatalogModel& model) {
  const auto found = model.files.find(model.quant);
  // The pointer refers into `model.files`, so it is valid only while the model lives and that
  // entry stays.
  return found == model.files.end() ? nullptr : &found->second;
}

std::optional<LanguageDetectorSpec> find_language_detector(const Catalog& catalog) {
  if (!catalog.language_detector) return std::nullopt;
  for (const auto& model : catalog.models) {
    // An entry with the right id but another role is passed over and the search goes on.
    if (model.id != *catalog.language_detector || model.role != "langid") continue;
    const auto* file = default_quant_file(model);
    // A match without a default file ends the search.
    if (file == nullptr) return std::nullopt;
    return LanguageDetectorSpec{model.repository, model.revision, file->filename,
                                file->sha256,     file->size,     model.languages};
  }
  return std::nullopt;
}

const std::optional<LanguageDetectorSpec>& language_detector_spec() {
  static const std::optional<LanguageDetectorSpec> spec = find_language_detector(builtin_catalog());
  return spec;
}

}  // namespace vumo::catalog
