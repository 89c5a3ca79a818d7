#pragma once

// The speech-recognition models of the catalog, prepared for the model
// registry: registry id, hub source, display text, file list, descriptive
// metadata, scores and the place in the fixed ranking.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"

namespace vumo::catalog {

// Where a catalog model's files come from: a model-hub repository pinned to a
// commit. The registry's model source takes its hub form from these fields.
struct HubSource {
  std::string repo_id;
  std::string revision;
};

// The descriptive block of a model file. A custom model's GGUF header fills it;
// for a catalog entry it is taken from the catalog.
struct ModelMetadata {
  std::optional<std::string> name;
  std::optional<std::string> architecture;
  std::optional<std::string> variant;
  std::optional<std::vector<std::string>> languages;
  std::optional<bool> streaming;
  std::optional<bool> translate;
  std::optional<bool> lang_detect;
  bool unsupported = false;  // the architecture is not an officially supported family
};

struct CatalogEntryFile {
  std::string filename;
  std::string quant;  // the key of `files` the file is listed under
  std::uint64_t size = 0;
};

struct CatalogEntry {
  HubSource source;
  std::string id;  // repository, "/", file name of the chosen quantisation
  std::string name;
  std::string description;
  std::vector<CatalogEntryFile> files;  // largest first
  ModelMetadata metadata;
  std::string quant;  // the chosen quantisation
  std::optional<std::uint32_t> display_order;
  float speed_score = 0;     // 0 to 1
  float accuracy_score = 0;  // 0 to 1
  bool is_recommended = false;
};

struct RankedModel {
  std::string_view id;  // catalog model id, matched exactly
  std::uint32_t display_order;
  bool recommended;
};

// The fixed order in which the registry lists its best-known catalog models.
inline constexpr std::array<RankedModel, 10> MODEL_RANKING{{
    {"parakeet-unified-en-0.6b", 1, true},
    {"nemotron-3.5-asr-streaming-0.6b", 2, true},
    {"canary-180m-flash", 3, true},
    {"cohere-transcribe-03-2026", 4, true},
    {"whisper-medium", 5, true},
    {"Voxtral-Mini-4B-Realtime-2602", 6, false},
    {"parakeet-tdt-0.6b-v3", 7, false},
    {"parakeet-tdt-0.6b-v2", 8, false},
    {"Qwen3-ASR-0.6B", 9, false},
    {"Fun-ASR-MLT-Nano-2512", 10, false},
}};

// The entries of the built-in catalog, built once on first use and shared
// read-only by every reader (concurrent first callers wait for the one build).
const std::vector<CatalogEntry>& build_catalog_entries();

// The same selection over any catalog: every model whose role is exactly "asr",
// that has a file under its `quant` key and whose chosen file name holds no
// "/", in document order.
std::vector<CatalogEntry> catalog_entries_of(const Catalog& catalog);

// One entry; `model` must have a file under its `quant` key. `catalog` supplies
// the benchmark results.
CatalogEntry catalog_entry_from_model(const CatalogModel& model, const Catalog& catalog);

// The text shown for a model whose catalog description is empty, such as
// "English speech-to-text with streaming, timestamps.".
std::string compose_description(const CatalogModel& model);

// Scores between 0 and 1 from the benchmark results (`results` may be null).
float speed_score(const ModelResults* results);
float accuracy_score(const ModelResults* results, const CatalogModel& model);

// The language codes of the built-in catalog's speech models: every entry of
// their `languages`, lower-cased, cut at the first "-" or "_" and with the
// legacy codes no, tl, iw, jw mapped to nb, fil, he, jv. Built once.
const std::set<std::string, std::less<>>& catalog_language_codes();

// The same set over any catalog.
std::set<std::string, std::less<>> language_codes_of(const Catalog& catalog);

}  // namespace vumo::catalog
