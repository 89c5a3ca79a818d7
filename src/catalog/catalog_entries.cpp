/*
 * Turns parsed catalog models into the entries a model registry lists. catalog_entries_of filters
 * the models and passes each one it keeps to catalog_entry_from_model, which copies the
 * descriptive fields, sorts the files by size and composes a description when the catalog gives
 * none. That function also joins in two lookups by model id: the benchmark results, which feed the
 * scores, and the fixed ranking. The two functions without parameters run the same code over the
 * built-in catalog and keep the result in a function-local static, so the references they return
 * stay valid.
 */
#include "catalog/catalog_entries.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "system_languages/system_languages.h"

namespace vumo::catalog {
namespace {

// English names of the languages a single-language description names; any
// other code is written as the code itself.
std::string_view english_name(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"en", "English"}, {"ar", "Arabic"},    {"ja", "Japanese"},   {"ko", "Korean"},
      {"ru", "Russian"}, {"uk", "Ukrainian"}, {"vi", "Vietnamese"}, {"zh", "Chinese"},
  };
  for (const auto& [c, name] : kNames) {
    if (c == code) return name;
  }
  // The result views the caller's own text here, so `code` must outlive it; "yue" comes back as
  // "yue".
  return code;
}

// Null means the model has no fixed place; its entry then keeps an empty display_order and is not
// recommended.
const RankedModel* ranking_of(std::string_view model_id) {
  for (const auto& row : MODEL_RANKING) {
    if (row.id == model_id) return &row;
  }
  return nullptr;
}

// round() of a value in 0..100, as a fraction computed in 32-bit arithmetic.
float hundredths(double percent) {
  return static_cast<float>(std::round(percent)) / 100.0f;
}

}  // namespace

std::string compose_description(const CatalogModel& model) {
  std::vector<std::string_view> words;
  const auto& caps = model.capabilities;
  if (caps.translate) words.push_back("translation");
  if (caps.language_detection) words.push_back("auto language detection");
  if (caps.streaming) words.push_back("streaming");
  if (caps.timestamps) words.push_back("timestamps");

  // Tags are compared after normalising, so "en-US" and "en-GB" count as the one code "en" and the
  // text says English, not 2-language.
  std::vector<std::string> codes;
  for (const auto& tag : model.languages) {
    auto code = languages::normalize_language_code(tag);
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(std::move(code));
  }

  std::string text;
  if (codes.size() > 1) {
    text = std::to_string(codes.size()) + "-language speech-to-text";
  } else {
    text = std::string(codes.empty() ? std::string_view("English") : english_name(codes.front())) +
           " speech-to-text";
  }
  if (!words.empty()) {
    text += " with ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) text += ", ";
      text += words[i];
    }
  }
  text += '.';
  return text;
}

float speed_score(const ModelResults* results) {
  constexpr float kUnknown = 0.1f;
  if (results == nullptr) return kUnknown;
  const auto& perf = results->performance;
  // Presence decides which speed counts, not its value: an accelerated speed of
  // 0 is not replaced by the CPU speed.
  const auto& speed = perf.accelerated ? perf.accelerated : perf.cpu;
  // The negated comparison sends NaN, as well as zero and negative speeds, to the unknown score.
  if (!speed || !(*speed > 0)) return kUnknown;
  // The curve flattens towards 1: speed 14 gives 1 - exp(-1.75) = 0.826, stored as 0.83. A speed
  // of 0.76 gives 0.09, so a slow measured model can rank below an unmeasured one.
  return hundredths((1.0 - std::exp(-0.125 * *speed)) * 100.0);
}

float accuracy_score(const ModelResults* results, const CatalogModel& model) {
  if (results == nullptr) return 0.0f;
  const auto& accuracy = results->accuracy;
  // An "en" cell wins wherever English stands in the model's list; otherwise only the first
  // language is tried, never the second.
  auto cell = accuracy.find("en");
  if (cell == accuracy.end()) {
    if (model.languages.empty()) return 0.0f;
    cell = accuracy.find(languages::normalize_language_code(model.languages.front()));
    if (cell == accuracy.end()) return 0.0f;
  }
  // An error of 0 scores 1, and 7.9 gives exp(-0.527) = 0.59.
  return hundredths(std::exp(-cell->second.error / 15.0) * 100.0);
}

CatalogEntry catalog_entry_from_model(const CatalogModel& model, const Catalog& catalog) {
  CatalogEntry entry;
  entry.files.reserve(model.files.size());
  for (const auto& [quant, file] : model.files) {
    entry.files.push_back({file.filename, quant, file.size});
  }
  // Files of equal size keep the order in which model.files yields them.
  std::stable_sort(entry.files.begin(), entry.files.end(),
                   [](const CatalogEntryFile& a, const CatalogEntryFile& b) { return a.size > b.size; });
  // Searched after the sort, because sorting moves other elements under an iterator taken earlier.
  const auto chosen = std::find_if(entry.files.begin(), entry.files.end(),
                                   [&](const CatalogEntryFile& f) { return f.quant == model.quant; });
  entry.id = model.repository + "/" + (chosen != entry.files.end() ? chosen->filename : std::string());

  entry.source = {model.repository, model.revision};
  entry.name = model.name;
  entry.description = model.description.empty() ? compose_description(model) : model.description;
  entry.metadata.architecture = model.family;
  entry.metadata.languages = model.languages;
  entry.metadata.streaming = model.capabilities.streaming;
  entry.metadata.translate = model.capabilities.translate;
  entry.metadata.lang_detect = model.capabilities.language_detection;
  entry.quant = model.quant;

  const auto found = catalog.results.find(model.id);
  const ModelResults* results = found == catalog.results.end() ? nullptr : &found->second;
  entry.speed_score = speed_score(results);
  entry.accuracy_score = accuracy_score(results, model);

  if (const auto* rank = ranking_of(model.id)) {
    entry.display_order = rank->display_order;
    entry.is_recommended = rank->recommended;
  }
  return entry;
}

std::vector<CatalogEntry> catalog_entries_of(const Catalog& catalog) {
  std::vector<CatalogEntry> entries;
  for (const auto& model : catalog.models) {
    if (model.role != "asr") continue;
    const auto* file = default_quant_file(model);
    // A "/" in the file name would add a further segment to the "repository/file" id.
    if (file == nullptr || file->filename.find('/') != std::string::npos) continue;
    entries.push_back(catalog_entry_from_model(model, catalog));
  }
  return entries;
}

const std::vector<CatalogEntry>& build_catalog_entries() {
  static const std::vector<CatalogEntry> entries = catalog_entries_of(builtin_catalog());
  return entries;
}

std::set<std::string, std::less<>> language_codes_of(const Catalog& catalog) {
  std::set<std::string, std::less<>> codes;
  for (const auto& model : catalog.models) {
    if (model.role != "asr") continue;
    for (const auto& tag : model.languages) codes.insert(languages::normalize_language_code(tag));
  }
  return codes;
}

const std::set<std::string, std::less<>>& catalog_language_codes() {
  static const std::set<std::string, std::less<>> codes = language_codes_of(builtin_catalog());
  return codes;
}

}  // namespace vumo::catalog
