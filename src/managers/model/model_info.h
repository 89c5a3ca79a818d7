// `ModelInfo`, the record every subsystem and the web view see for a speech
// model, with its `ModelSource`, their JSON and debug forms, the five
// built-in legacy Whisper entries and the rule that turns a catalog entry
// into a registry entry.
//
// Everything here is plain data and pure functions; thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/catalog_entries.h"
#include "base/json/value_fwd.h"

namespace vumo::model {

// A direct download, optionally verified by its SHA-256 (64 lower-case
// hexadecimal characters).
struct UrlSource {
  std::string url;
  std::optional<std::string> sha256;
  bool operator==(const UrlSource&) const = default;
};

// A file of a model-hub repository, kept in the shared hub cache. `revision`
// is a commit id, or the snapshot folder name for files found in the cache.
struct HuggingFaceSource {
  std::string repo_id;
  std::string revision;
  bool operator==(const HuggingFaceSource&) const = default;
};

// A file already on disk without a download source (custom models).
struct LocalSource {
  bool operator==(const LocalSource&) const = default;
};

using ModelSource = std::variant<UrlSource, HuggingFaceSource, LocalSource>;

struct ModelInfo {
  std::string id;  // the registry key
  std::string name;
  std::string description;
  std::string filename;  // no directory; empty when a catalog entry has no file
  ModelSource source = LocalSource{};
  std::uint64_t size_mb = 0;  // bytes / 1 MiB, rounded down
  bool is_downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;  // bytes of "<filename>.partial" in the models folder
  float accuracy_score = 0;
  float speed_score = 0;
  bool supports_translation = false;
  bool is_recommended = false;
  std::vector<std::string> supported_languages;
  bool supports_language_selection = false;  // two or more languages
  bool is_custom = false;
  bool supports_streaming = false;
  bool supports_language_detection = false;
  // The engine library loads models of this one's architecture. A model it
  // cannot run is listed but never offered for download or chosen on its own.
  bool is_runnable = false;

  bool operator==(const ModelInfo&) const = default;
};

inline const HuggingFaceSource* hub_source(const ModelInfo& m) {
  return std::get_if<HuggingFaceSource>(&m.source);
}

// JSON form: an object with the 19 members in declaration order, the source
// externally tagged ({"Url":{...}}, {"HuggingFace":{...}} or "Local"), the
// scores in their shortest 32-bit form (null when not finite).
json::OrderedValue model_info_value(const ModelInfo& info);
std::string model_info_json(const ModelInfo& info);
// A compact JSON array of the records, in the given order.
std::string model_list_json(const std::vector<ModelInfo>& models);

// Debug form for log lines: `ModelInfo { id: "small", ..., source: Url { url:
// "...", sha256: Some("...") }, ... }`.
std::string model_source_debug(const ModelSource& source);
std::string model_info_debug(const ModelInfo& info);

// The download host of the legacy Whisper files.
inline constexpr std::string_view kMirrorBaseUrl = "https://models.vumo.app";

// The 100 languages of the legacy Whisper models, in their fixed order.
extern const std::array<std::string_view, 100> LEGACY_WHISPER_LANGUAGES;

// The five built-in legacy entries, in insertion order ("small", "medium",
// "turbo", "large", "breeze-asr"), none downloaded.
std::vector<ModelInfo> legacy_models();

// What a catalog entry's registry record starts from.
struct DownloadState {
  std::uint64_t partial_size = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
};

// The entry's default file: the file under its chosen quant, else its first
// (largest) file; nullptr when it has no files.
const catalog::CatalogEntryFile* default_entry_file(const catalog::CatalogEntry& entry);

// The registry record of a catalog entry for one of its files (`file` null:
// the default). A non-default file gets its own id (repository, "/", file
// name), the quant key after the name, and is never recommended.
ModelInfo model_info_from_catalog_entry(const catalog::CatalogEntry& entry,
                                        const catalog::CatalogEntryFile* file, DownloadState state);

// File size in bytes to whole MiB, rounded down.
inline std::uint64_t bytes_to_mb(std::uint64_t bytes) { return bytes / (1024 * 1024); }

// A file stem as a display name: hyphens and underscores become spaces, the
// words are capitalised and joined by single spaces ("my-model_v2" ->
// "My Model V2").
std::string display_name_from_stem(std::string_view stem);

}  // namespace vumo::model
