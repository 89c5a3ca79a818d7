#include "catalog/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "catalog/catalog_text.h"

namespace vumo::catalog {
namespace {

// The compiled-in document is part of the build: a defect in it is not a user
// condition, there is nothing to fall back to, and no caller can go on without
// the catalog. Stop with the message, the way a failed assertion does.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Catalog parse_catalog_or_stop(std::string_view text) {
  auto parsed = parse_catalog(text);
  if (!parsed) {
    stop("bundled catalog.json is valid JSON matching the catalog schema: " + parsed.error());
  }
  if (parsed->schema != kCatalogSchema) {
    stop("assertion `left == right` failed: bundled catalog.json has an unsupported schema\n  left: " +
         std::to_string(parsed->schema) + "\n right: " + std::to_string(kCatalogSchema));
  }
  return std::move(*parsed);
}

Catalog parse_builtin_catalog() { return parse_catalog_or_stop(catalog_text()); }

const Catalog& builtin_catalog() {
  // A function-local static is initialised exactly once; threads that arrive
  // during the parse wait for it, later reads take no lock.
  static const Catalog catalog = parse_builtin_catalog();
  return catalog;
}

const CatalogFile* default_quant_file(const CatalogModel& model) {
  const auto found = model.files.find(model.quant);
  return found == model.files.end() ? nullptr : &found->second;
}

std::optional<LanguageDetectorSpec> find_language_detector(const Catalog& catalog) {
  if (!catalog.language_detector) return std::nullopt;
  for (const auto& model : catalog.models) {
    if (model.id != *catalog.language_detector || model.role != "langid") continue;
    const auto* file = default_quant_file(model);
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
