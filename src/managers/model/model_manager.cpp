/*
 * Keeps the registry of speech models and matches it with the files on disk. create seeds it from
 * the legacy table and the catalog, adds files found in the models folder and the hub cache, then
 * refreshes the download flags and settles the selected model; a rescan repeats the discovery on a
 * copy and merges what is new. Readers receive copies taken under registry_mutex_. Running
 * downloads sit in a separate table with its own mutex, which is released before the registry is
 * locked. Deletion removes files first, then the entry or its flags.
 */
#include "managers/model/model_manager.h"

#include <algorithm>
#include <compare>
#include <limits>
#include <set>
#include <unordered_set>

#include "app_env/app_data_dir.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "engine_binding/engine_process.h"
#include "hub-client/src/cache.h"
#include "managers/model/gguf_metadata.h"
#include "managers/model/hub_cache_lookup.h"
#include "managers/model/language_codes.h"
#include "managers/model/model_fs.h"
#include "settings/settings_store.h"

namespace vumo::model {
namespace fs = std::filesystem;

namespace {

// The architecture of the five built-in entries and of headerless ".bin" files.
constexpr std::string_view kLegacyArchitecture = "whisper";

// The same file name as the built-in "small" entry, so once it is copied into the models folder
// that entry shows as downloaded.
constexpr std::string_view kBundledModel = "ggml-small.bin";
// The largest rank, so models without a display order sort behind the ranked ones.
constexpr std::uint32_t kUnranked = std::numeric_limits<std::uint32_t>::max();

// Used when no sink is given, so events_ is not null and emit needs no check.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// A missing file and an unreadable one both give 0. The error_code overload is used so that a file
// vanishing in between does not throw.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// The length is tested first, because the subtraction would wrap around for a name shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string trim_copy(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A model described by its file and GGUF header (custom and hub-cache models).
ModelInfo model_from_header(const std::optional<GgufMetadata>& header, std::string fallback_name) {
  // The id, filename, source, size and download flag are left for the caller, since the two scans
  // fill them differently.
  ModelInfo m;
  // Trimming comes before the empty test, so a header name made of spaces gives way to the
  // fallback name.
  std::string name = header && header->name ? trim_copy(*header->name) : std::string();
  m.name = name.empty() ? std::move(fallback_name) : std::move(name);
  if (header && header->languages) m.supported_languages = dedup_language_codes(*header->languages);
  m.supports_language_selection = m.supported_languages.size() >= 2;
  m.supports_streaming = header && header->streaming.value_or(false);
  m.supports_translation = header && header->translate.value_or(false);
  m.supports_language_detection = header && header->lang_detect.value_or(false);
  return m;
}

// Returns a pointer into entry.files, or null when no file has exactly this name.
const catalog::CatalogEntryFile* find_file(const catalog::CatalogEntry& entry, std::string_view filename) {
  for (const auto& f : entry.files)
    if (f.filename == filename) return &f;
  return nullptr;
}

}  // namespace

// auto_select_model uses these rows to keep a selection whose id is no longer in the registry, as
// long as one of the row's legacy paths still exists in the models folder. A row may list several
// paths, as gigaam-v3-e2e-ctc does, and one of them is enough.
const std::vector<RetiredModel>& retired_models() {
  static const std::vector<RetiredModel> table{
      {"parakeet-tdt-0.6b-v2", "Parakeet V2", {"parakeet-tdt-0.6b-v2-int8"},
       "pello-computer/parakeet-tdt-0.6b-v2-gguf", 451},
      {"parakeet-tdt-0.6b-v3", "Parakeet V3", {"parakeet-tdt-0.6b-v3-int8"},
       "pello-computer/parakeet-tdt-0.6b-v3-gguf", 456},
      {"moonshine-base", "Moonshine Base", {"moonshine-base"}, "pello-computer/moonshine-base-gguf", 55},
      {"moonshine-tiny-streaming-en", "Moonshine V2 Tiny", {"moonshine-tiny-streaming-en"},
       "pello-computer/moonshine-streaming-tiny-gguf", 31},
      {"moonshine-small-streaming-en", "Moonshine V2 Small", {"moonshine-small-streaming-en"},
       "pello-computer/moonshine-streaming-small-gguf", 99},
      {"moonshine-medium-streaming-en", "Moonshine V2 Medium", {"moonshine-medium-streaming-en"},
       "pello-computer/moonshine-streaming-medium-gguf", 192},
      {"sense-voice-int8", "SenseVoice", {"sense-voice-int8"}, "pello-computer/SenseVoiceSmall-gguf", 152},
      {"gigaam-v3-e2e-ctc", "GigaAM v3", {"giga-am-v3-int8", "giga-am-v3.int8.onnx"},
       "pello-computer/gigaam-v3-e2e-ctc-gguf", 151},
      {"canary-180m-flash", "Canary 180M Flash", {"canary-180m-flash"}, "pello-computer/canary-180m-flash-gguf",
       146},
      {"canary-1b-v2", "Canary 1B v2", {"canary-1b-v2"}, "pello-computer/canary-1b-v2-gguf", 691},
      {"cohere-int8", "Cohere", {"cohere-int8"}, "pello-computer/cohere-transcribe-03-2026-gguf", 1708},
  };
  return table;
}

// Sorts by display order, then recommended first, then higher accuracy, higher speed and finally
// name. The sort is stable, so models equal in all of these keep the order they came in.
void sort_for_display(std::vector<ModelInfo>& models, const std::unordered_map<std::string, std::uint32_t>& orders) {
  auto order_of = [&](const ModelInfo& m) {
    auto it = orders.find(m.id);
    return it == orders.end() ? kUnranked : it->second;
  };
  std::stable_sort(models.begin(), models.end(), [&](const ModelInfo& a, const ModelInfo& b) {
    std::uint32_t oa = order_of(a), ob = order_of(b);
    if (oa != ob) return oa < ob;
    if (a.is_recommended != b.is_recommended) return a.is_recommended;
    // The arguments are swapped to sort downwards: with a at 0.85 and b at 0.6 the result is less,
    // so a comes first. strong_order also gives NaN a fixed place, whereas a plain comparison with
    // NaN would break the ordering that the sort requires.
    if (auto c = std::strong_order(b.accuracy_score, a.accuracy_score); c != 0) return c < 0;
    if (auto c = std::strong_order(b.speed_score, a.speed_score); c != 0) return c < 0;
    return a.name < b.name;
  });
}

// Moves the callbacks and the file list out of options, so the caller must not use those
// afterwards. Whatever was left unset falls back to the process-wide catalog, detector, settings
// store or engine. The catalog, detector, settings and event sink are kept as plain pointers and
// have to outlive the manager. No disk is touched here; create does that.
ModelManager::ModelManager(ModelManagerOptions& options, fs::path models_dir)
    : models_dir_(std::move(models_dir)),
      resolve_resource_(std::move(options.resolve_resource)),
      shipped_models_(std::move(options.shipped_models)),
      hub_roots_(options.hub_roots ? std::move(options.hub_roots)
                                   : std::function<std::vector<fs::path>()>([] { return model::hub_cache_roots(); })),
      catalog_entries_(options.catalog_entries ? options.catalog_entries : &catalog::build_catalog_entries()),
      language_detector_(options.language_detector ? options.language_detector
                                                   : &catalog::language_detector_spec()),
      settings_(options.settings ? options.settings : &settings::process_settings_store()),
      events_(options.events),
      stopping_download_wait_(options.stopping_download_wait),
      runs_architecture_(options.runs_architecture ? std::move(options.runs_architecture)
                                                   : std::function<bool(std::string_view)>(
                                                         [](std::string_view arch) {
                                                           return engine::engine_runs_architecture(arch);
                                                         })) {
  if (!events_) {
    static NullEventSink null_sink;
    events_ = &null_sink;
  }
  // Filled before the manager is shared, which is why get_available_models can read it without a
  // lock. Entries without an order are left out and rank as kUnranked.
  for (const auto& entry : *catalog_entries_)
    if (entry.display_order) display_orders_[entry.id] = *entry.display_order;
}

// Copies the resource "resources/models/<file>" into the models folder when
// it is there and the folder has no such file yet.
std::expected<void, std::string> copy_bundled_model(
    const std::function<std::optional<fs::path>(std::string_view)>& resolve_resource, const fs::path& models_dir,
    std::string_view file) {
  auto source = resolve_resource(std::string("resources/models/") + std::string(file));
  // A resource that cannot be resolved is not an error: there is simply nothing to copy.
  if (!source) return {};
  fs::path target = models_dir / std::string(file);
  // An existing target is left alone, which also makes repeated calls cheap and lets a rescan run
  // this again.
  if (!path_exists(*source) || path_exists(target)) return {};
  log::info(kLogTarget, "Migrating bundled model {} to user directory", file);
  // Copied under a temporary name (one discovery never lists) and renamed,
  // so an interrupted copy never looks like a complete model.
  fs::path temporary = models_dir / (std::string(file) + ".migrating");
  std::error_code ec;
  // Overwriting is needed for a ".migrating" file left by an interrupted run, which would
  // otherwise make each later copy fail.
  fs::copy_file(*source, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) {
    // A second error code keeps the clean-up from replacing the error that is about to be
    // reported.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(io_error_text(ec));
  }
  log::info(kLogTarget, "Successfully migrated {}", file);
  return {};
}

// Fails when the data folder cannot be resolved, the models folder cannot be created or a bundled
// file cannot be copied. A failed scan of the models folder is only logged, so the manager still
// starts with its seeded entries.
std::expected<std::shared_ptr<ModelManager>, std::string> ModelManager::create(ModelManagerOptions options) {
  auto data_dir = options.app_data_dir ? options.app_data_dir() : app::resolve_app_data_dir();
  if (!data_dir) return std::unexpected("Failed to get app data dir: " + data_dir.error());

  fs::path models_dir = *data_dir / "models";
  if (!path_exists(models_dir)) {
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) return std::unexpected(io_error_text(ec));
  }

  std::shared_ptr<ModelManager> manager(new ModelManager(options, models_dir));
  // Runs before discovery, so that files put back here are found by the scan below.
  if (auto restored = manager->restore_shipped_models(); !restored) return std::unexpected(restored.error());

  // The registry is filled before the manager is shared, so no lock is
  // needed until the status refresh.
  Registry registry;
  for (auto& legacy : legacy_models()) {
    manager->mark_runnable(legacy, std::string(kLegacyArchitecture));
    // The id is copied out first, because the record it belongs to is moved in the same call.
    std::string id = legacy.id;
    registry.emplace(std::move(id), std::move(legacy));
  }
  std::size_t seeded = 0;
  for (const auto& entry : *manager->catalog_entries_) {
    // Legacy entries were inserted first, so they win over a catalog entry with the same id.
    if (registry.contains(entry.id)) continue;
    // The empty state is provisional: the refresh at the end of create fills in what is really on
    // disk.
    ModelInfo info = model_info_from_catalog_entry(entry, default_entry_file(entry), DownloadState{});
    manager->mark_runnable(info, entry.metadata.architecture);
    registry.emplace(entry.id, std::move(info));
    ++seeded;
  }
  log::info(kLogTarget, "Seeded {} catalog model(s) into the registry", seeded);

  if (auto scanned = manager->discover_models_dir(registry); !scanned)
    log::warn(kLogTarget, "Failed to discover custom models: {}", scanned.error());
  // Runs after the models folder scan, so a file present in both places under one id keeps the
  // record made from the models folder.
  manager->discover_hub_cache(registry);
  manager->registry_ = std::move(registry);

  if (manager->resolve_resource_) {
    // This copy may come after discovery because its file belongs to a built-in entry, which needs
    // just the refresh below to show as downloaded.
    if (auto copied = copy_bundled_model(manager->resolve_resource_, models_dir, kBundledModel); !copied)
      return std::unexpected(copied.error());
  }

  // Has to precede the selection, which considers nothing but entries already marked as
  // downloaded.
  manager->update_download_status();
  manager->auto_select_model();
  return manager;
}

std::expected<void, std::string> ModelManager::restore_shipped_models() const {
  if (!resolve_resource_) return {};
  for (const std::string& file : shipped_models_) {
    // Stops at the first failure. Files copied before it stay in place, and the next call skips
    // them.
    if (auto copied = copy_bundled_model(resolve_resource_, models_dir_, file); !copied) return copied;
  }
  return {};
}

// ---- Running downloads ------------------------------------------------------

void DownloadEnd::finish(std::expected<void, std::string> result) {
  {
    std::lock_guard lock(mutex_);
    // The first result wins: a later call changes nothing and wakes nobody, so several ways out of
    // a download may each call this.
    if (finished_) return;
    finished_ = true;
    result_ = std::move(result);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into it.
  cv_.notify_all();
}

std::expected<void, std::string> DownloadEnd::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers both a finish that came before the wait and a spurious wake-up.
  cv_.wait(lock, [&] { return finished_; });
  // Returned as a copy made under the lock, so several waiters can each read the result.
  return result_;
}

bool DownloadEnd::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // True when the download has ended, false when the limit ran out first. The result itself is
  // left for wait.
  return cv_.wait_for(lock, limit, [&] { return finished_; });
}

// ---- Registry reads ---------------------------------------------------------

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::vector<ModelInfo> models;
  {
    // The lock covers the copying alone; sorting works on the copy and does not hold up other
    // threads.
    std::lock_guard lock(registry_mutex_);
    models.reserve(registry_.size());
    for (const auto& [id, info] : registry_) models.push_back(info);
  }
  sort_for_display(models, display_orders_);
  return models;
}

// Returns a copy, so the caller's record does not follow later changes of the registry.
std::optional<ModelInfo> ModelManager::get_model_info(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(std::string(id));
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

Registry ModelManager::registry_snapshot() const {
  std::lock_guard lock(registry_mutex_);
  return registry_;
}

// The callback runs with registry_mutex_ held, so other users of the registry wait until it
// returns.
void ModelManager::with_registry(const std::function<void(Registry&)>& change) {
  std::lock_guard lock(registry_mutex_);
  change(registry_);
}

std::size_t ModelManager::insert_vacant(const Registry& scanned) {
  std::lock_guard lock(registry_mutex_);
  std::size_t added = 0;
  // try_emplace leaves an existing entry untouched, so flags changed while the scan was running
  // are not overwritten by the older snapshot. The count covers just the entries that were really
  // new.
  for (const auto& [id, info] : scanned) added += registry_.try_emplace(id, info).second ? 1 : 0;
  return added;
}

std::uint32_t ModelManager::display_order(std::string_view id) const {
  auto it = display_orders_.find(std::string(id));
  return it == display_orders_.end() ? kUnranked : it->second;
}

void ModelManager::mark_runnable(ModelInfo& info, const std::optional<std::string>& architecture) const {
  // An unknown architecture counts as not runnable, and the engine is not asked about it.
  info.is_runnable = architecture && runs_architecture_(*architecture);
}

const catalog::LanguageDetectorSpec* ModelManager::detector() const {
  // The member points to an optional, so the first star reaches the optional and the second its
  // value. Null means that no detector is configured.
  return *language_detector_ ? &**language_detector_ : nullptr;
}

std::vector<fs::path> ModelManager::hub_cache_roots() const { return hub_roots_(); }

void ModelManager::emit(std::string_view name, std::string payload) const { events_->emit(name, std::move(payload)); }

// ---- Discovery --------------------------------------------------------------

std::expected<void, std::string> ModelManager::discover_models_dir(Registry& registry) const {
  if (!path_exists(models_dir_)) return {};

  // Files that already belong to an entry are skipped by name below. Their download flags come
  // from update_download_status, not from this scan.
  std::unordered_set<std::string> known_files;
  for (const auto& [id, info] : registry) known_files.insert(info.filename);

  std::error_code ec;
  fs::directory_iterator it(models_dir_, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  const catalog::LanguageDetectorSpec* det = detector();

  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code status_ec;
    // fs::status follows links, so a symbolic link to a regular file is accepted as well.
    if (!fs::is_regular_file(fs::status(path, status_ec))) continue;

    std::string name = path.filename().string();
    if (!text::is_valid_utf8(name) || name.size() < 4 || name.front() == '.') continue;
    std::string stem;
    bool gguf = false;
    if (ends_with(name, ".bin")) {
      stem = name.substr(0, name.size() - 4);
    } else if (ends_with(name, ".gguf")) {
      stem = name.substr(0, name.size() - 5);
      gguf = true;
    } else {
      // Unfinished files ending in ".partial" or ".migrating" are dropped here too, because their
      // last ending is neither of the two accepted ones.
      continue;
    }
    if (known_files.contains(name)) continue;
    if (det && det->filename == name) continue;  // the detector is never a transcription model

    const catalog::CatalogEntry* catalog_entry = nullptr;
    const catalog::CatalogEntryFile* catalog_file = nullptr;
    // In this folder a file carries no repository, so the name alone decides and the first catalog
    // entry that lists it is taken.
    for (const auto& entry : *catalog_entries_) {
      if ((catalog_file = find_file(entry, name))) {
        catalog_entry = &entry;
        break;
      }
    }
    if (catalog_entry) {
      // Finding the file is the proof of download, so the state starts as downloaded with no
      // partial bytes.
      ModelInfo info = model_info_from_catalog_entry(*catalog_entry, catalog_file, DownloadState{0, true, false});
      if (registry.contains(info.id)) continue;
      mark_runnable(info, catalog_entry->metadata.architecture);
      log::info(kLogTarget, "Discovered catalog quant in models dir: {} ({})", info.id, name);
      std::string id = info.id;
      registry.emplace(std::move(id), std::move(info));
      continue;
    }

    // The stem is the id, so of "a.bin" and "a.gguf" the one the directory lists first is
    // registered and the other is skipped.
    if (registry.contains(stem)) continue;
    std::error_code size_ec;
    const std::uint64_t size = fs::file_size(path, size_ec);
    if (size_ec) {
      log::warn(kLogTarget, "Skipping model file {}: cannot read its size: {}", name, io_error_text(size_ec));
      continue;
    }
    if (size == 0) {
      log::warn(kLogTarget, "Skipping model file {}: it is empty", name);
      continue;
    }
    // Only a ".gguf" file is opened. For a ".bin" file the header stays empty, so its name comes
    // from the stem and its capabilities stay false.
    std::optional<GgufMetadata> header = gguf ? read_gguf_metadata(path) : std::nullopt;
    if (gguf && !header) {
      log::warn(kLogTarget, "Skipping model file {}: its GGUF header cannot be read", name);
      continue;
    }
    ModelInfo info = model_from_header(header, display_name_from_stem(stem));
    info.id = stem;
    info.description = "Not officially supported";
    info.filename = name;
    info.source = LocalSource{};
    info.size_mb = bytes_to_mb(size);
    info.is_downloaded = true;
    info.is_custom = true;
    // A ".bin" file is a legacy Whisper file, which has no header to name it.
    mark_runnable(info, gguf ? header->architecture : std::optional<std::string>(kLegacyArchitecture));
    log::info(kLogTarget, "Discovered custom transcribe-cpp model: {} ({}, {} MB, streaming={})", stem, name,
              info.size_mb, info.supports_streaming);
    registry.emplace(stem, std::move(info));
  }
  // A failed step turns the iterator into the end iterator, so the loop stops and the error is
  // seen here. What was found up to then is kept, and the scan still counts as a success.
  if (ec) log::warn(kLogTarget, "Failed to read directory entry: {}", io_error_text(ec));
  return {};
}

// Lists GGUF files from each cache root, which holds folders named "models--..." with snapshot
// folders inside. Unreadable roots, repositories and snapshots are passed over, so one bad folder
// does not stop the rest.
void ModelManager::discover_hub_cache(Registry& registry) const {
  for (const auto& root : hub_roots_()) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(root, ec))) continue;

    // Rebuilt for each root from the registry, so files found under an earlier root are already
    // known when the next is scanned.
    std::set<std::pair<std::string, std::string>> known;
    for (const auto& [id, info] : registry)
      if (const auto* hub = hub_source(info)) known.emplace(hub->repo_id, info.filename);

    fs::directory_iterator repos(root, ec);
    if (ec) continue;
    for (; repos != fs::directory_iterator(); repos.increment(ec)) {
      if (ec) break;
      std::string folder = text::to_valid_utf8(repos->path().filename().string());
      // The prefix "models--" is 8 characters long, which is also where the repository name
      // starts.
      if (folder.size() < 8 || !folder.starts_with("models--")) continue;
      std::string repo_id = folder.substr(8);
      // Restores the repository id: "org--name" becomes "org/name". After a replacement the search
      // goes on behind the inserted slash.
      for (std::size_t at = 0; (at = repo_id.find("--", at)) != std::string::npos; ++at) repo_id.replace(at, 2, "/");

      for (const auto& snapshot : hub_snapshot_dirs({root}, repo_id, "main")) {
        // The folder name is stored as the revision of a model without a catalog entry, so that
        // get_model_path can look the file up under it later.
        std::string revision = snapshot.filename().string();
        if (!text::is_valid_utf8(revision)) continue;
        std::error_code list_ec;
        fs::directory_iterator files(snapshot, list_ec);
        if (list_ec) continue;
        for (; files != fs::directory_iterator(); files.increment(list_ec)) {
          if (list_ec) break;
          const fs::path path = files->path();
          std::string name = path.filename().string();
          // A name that is not UTF-8 could never be found again by its
          // registry entry; such files are left alone.
          if (!text::is_valid_utf8(name) || name.size() <= 5 || !ends_with(name, ".gguf")) continue;
          std::error_code file_ec;
          if (!fs::is_regular_file(fs::status(path, file_ec))) continue;
          // The comparison leaves out the revision, so a file that an entry already names is not
          // listed again for another snapshot of the same repository.
          if (known.contains({repo_id, name})) continue;
          std::string id = repo_id + "/" + name;
          if (registry.contains(id)) continue;

          const catalog::CatalogEntry* catalog_entry = nullptr;
          const catalog::CatalogEntryFile* catalog_file = nullptr;
          for (const auto& entry : *catalog_entries_) {
            // Here the repository is known, so it has to match as well, unlike in the models
            // folder scan.
            if (entry.source.repo_id != repo_id) continue;
            if ((catalog_file = find_file(entry, name))) {
              catalog_entry = &entry;
              break;
            }
          }
          if (catalog_entry) {
            ModelInfo info =
                model_info_from_catalog_entry(*catalog_entry, catalog_file, DownloadState{0, true, false});
            mark_runnable(info, catalog_entry->metadata.architecture);
            log::info(kLogTarget, "Discovered catalog quant in HF cache: {} ({})", info.id, repo_id);
            std::string key = info.id;
            registry.emplace(std::move(key), std::move(info));
            continue;
          }

          std::optional<GgufMetadata> header = read_gguf_metadata(path);
          // The cache is shared and may hold GGUF files of other kinds, so a file with an
          // unrecognized architecture is left out. The models folder scan is less strict and
          // rejects only an unreadable header.
          if (!header || header->unrecognized_architecture) continue;
          // Without a usable header name the file name less its five characters ".gguf" is shown
          // as it is, not turned into a display name.
          ModelInfo info = model_from_header(header, name.substr(0, name.size() - 5));
          info.id = id;
          info.description = "From Hugging Face cache: " + repo_id;
          info.filename = name;
          info.source = HuggingFaceSource{repo_id, revision};
          // file_size follows links, so a snapshot link reports the size of the file behind it.
          info.size_mb = bytes_to_mb(file_size_or_zero(path));
          info.is_downloaded = true;
          mark_runnable(info, header->architecture);
          log::info(kLogTarget, "Discovered HF cache model: {} ({})", id, repo_id);
          registry.emplace(id, std::move(info));
        }
      }
    }
  }
}

// Recomputes the download flags and partial sizes of the whole registry from the disk and the
// running downloads, then drops discovered entries whose files are gone.
void ModelManager::update_download_status() {
  // The ids are collected in their own scope so that the downloads mutex is released before the
  // registry mutex is taken, and the two are not held together here.
  std::set<std::string, std::less<>> downloading;
  {
    std::lock_guard lock(active_downloads_->mutex);
    // A cancelled download is stopping: it no longer shows as downloading.
    for (const auto& [id, entry] : active_downloads_->entries)
      if (!entry.token.is_cancelled()) downloading.insert(id);
  }
  // The roots are fetched before the lock, so the callback does not run while the registry is
  // held.
  const std::vector<fs::path> roots = hub_roots_();

  std::lock_guard lock(registry_mutex_);
  std::vector<std::string> vanished;
  for (auto& [id, info] : registry_) {
    // An empty or escaping file name names no file: never installed.
    std::optional<fs::path> path = join_model_file(models_dir_, info.filename);
    bool downloaded = false;
    if (path) {
      if (const auto* hub = hub_source(info)) {
        // A hub model counts as downloaded from either place: the shared cache or a copy in the
        // models folder.
        downloaded = find_in_hub_cache(roots, hub->repo_id, hub->revision, info.filename).has_value() ||
                     path_exists(*path);
      } else {
        downloaded = path_exists(*path);
      }
    }
    info.is_downloaded = downloaded;
    // Each entry's flag follows the running downloads, so a refresh during
    // one download never hides another.
    info.is_downloading = downloading.contains(id);
    info.partial_size = path ? file_size_or_zero(models_dir_ / (info.filename + ".partial")) : 0;

    // An entry that is being downloaded stays, even with no complete file yet. Of the rest, custom
    // models and non-default catalog quants go, since discovery put them there; legacy entries and
    // default catalog files stay so that they can still be downloaded.
    if (!info.is_downloaded && !downloading.contains(id)) {
      const auto* hub = hub_source(info);
      if (info.is_custom || (hub && is_catalog_hub_file(hub->repo_id, info.filename))) vanished.push_back(id);
    }
  }
  // Erased after the loop, because erasing the current entry inside it would invalidate the
  // iterator in use.
  for (const auto& id : vanished) registry_.erase(id);
}

// Clears a selection whose files are gone, then, once onboarding is complete, picks the first
// usable model if nothing is selected. It relies on is_downloaded, so update_download_status has
// to run before it.
void ModelManager::auto_select_model() {
  settings::AppSettings current = settings_->get_settings();
  // A copy that is cleared together with the stored setting, so the last part of the function sees
  // the new state without reading the settings again.
  std::string selected = current.selected_model;

  if (!selected.empty()) {
    bool downloaded = false;
    {
      std::lock_guard lock(registry_mutex_);
      auto it = registry_.find(selected);
      downloaded = it != registry_.end() && it->second.is_downloaded;
    }
    bool retired_present = false;
    for (const auto& row : retired_models()) {
      // A retired id may have no registry entry, so its old files are looked for directly. While
      // one exists, the selection is kept.
      if (row.id == selected && retired_model_files_present(row.legacy_paths)) {
        retired_present = true;
        break;
      }
    }
    if (!retired_present && !downloaded) {
      log::info(kLogTarget, "Selected model '{}' is not available on disk; clearing selection", selected);
      selected.clear();
      (void)settings_->update_settings([](settings::AppSettings& s) { s.selected_model.clear(); });
    }
  }

  // Tested after the clearing above, so a selection that points to nothing is removed even before
  // onboarding is complete.
  if (!current.onboarding_completed) {
    log::debug(kLogTarget, "Skipping model auto-selection until onboarding is complete");
    return;
  }
  if (!selected.empty()) return;

  // The list comes in display order, so the first match is the best-ranked one. It is a copy, so
  // no registry lock is held while the settings are updated.
  for (const auto& m : get_available_models()) {
    // A model the engine cannot load would fail every dictation.
    if (!m.is_downloaded || !m.is_runnable) continue;
    log::info(kLogTarget, "Auto-selecting model: {} ({})", m.id, m.name);
    (void)settings_->update_settings([&](settings::AppSettings& s) { s.selected_model = m.id; });
    log::info(kLogTarget, "Successfully auto-selected model: {}", m.id);
    break;
  }
}

bool ModelManager::rescan_local_models() {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
  // exactly one goes on. The early return comes before the guard exists and therefore leaves the
  // other call's flag set.
  if (rescan_in_progress_->exchange(true)) {
    log::debug(kLogTarget, "Model rescan already in progress; skipping");
    return false;
  }
  // Clears the flag on every way out, an exception included.
  struct Guard {
    std::atomic<bool>& flag;
    ~Guard() { flag = false; }
  } guard{*rescan_in_progress_};

  if (auto restored = restore_shipped_models(); !restored)
    log::warn(kLogTarget, "Rescan: failed to put back the shipped models: {}", restored.error());
  // The disk is scanned against a copy, so readers are not blocked for the length of the scan.
  Registry snapshot = registry_snapshot();
  if (auto scanned = discover_models_dir(snapshot); !scanned)
    log::warn(kLogTarget, "Rescan: failed to discover custom models: {}", scanned.error());
  discover_hub_cache(snapshot);
  // This merge can only add. Entries whose files have vanished are removed by the refresh that
  // follows, which must run before the selection is settled.
  const std::size_t added = insert_vacant(snapshot);
  update_download_status();
  auto_select_model();
  if (added > 0) log::info(kLogTarget, "Model rescan discovered {} new model(s)", added);
  // Sent even when nothing was added, because the refresh may have changed flags or removed
  // entries.
  emit("models-updated", "null");
  return true;
}

bool ModelManager::retired_model_files_present(const std::vector<std::string_view>& legacy_paths) const {
  for (auto p : legacy_paths)
    if (path_exists(models_dir_ / std::string(p))) return true;
  return false;
}

// True only for a file that the catalog lists under this repository and that is not its entry's
// default. With Q8_0 as the default, the Q4_K_M file gives true and the Q8_0 file false. Callers
// use it to tell entries that may be removed from those that stay listed.
bool ModelManager::is_catalog_hub_file(std::string_view repo_id, std::string_view filename) const {
  for (const auto& entry : *catalog_entries_) {
    if (entry.source.repo_id != repo_id) continue;
    const catalog::CatalogEntryFile* found = find_file(entry, filename);
    if (!found) continue;
    const catalog::CatalogEntryFile* chosen = default_entry_file(entry);
    return chosen == nullptr || chosen->filename != found->filename;
  }
  return false;
}

// ---- Files ------------------------------------------------------------------

std::expected<fs::path, std::string> ModelManager::get_model_path(std::string_view id) {
  const std::string key(id);
  // Works on a copy, so the disk checks below run without the registry lock. The recorded flags
  // are tested first and the disk afterwards, since files may have gone since the last refresh.
  std::optional<ModelInfo> info = get_model_info(id);
  if (!info) return std::unexpected("Model not found: " + key);
  if (!info->is_downloaded) return std::unexpected("Model not available: " + key);
  if (info->is_downloading) return std::unexpected("Model is currently downloading: " + key);

  std::optional<fs::path> candidate = join_model_file(models_dir_, info->filename);
  if (const auto* hub = hub_source(*info)) {
    // The shared cache is preferred to a copy in the models folder.
    if (auto cached = find_in_hub_cache(hub_roots_(), hub->repo_id, hub->revision, info->filename)) return *cached;
    if (!candidate || !path_exists(*candidate)) {
      // The registry was out of date, so the entry is corrected before the error is returned.
      remove_vanished_models(id);
      return std::unexpected("Complete model file not found in HF cache or models dir: " + key);
    }
    // For a hub model a complete file makes the partial one a leftover, which is removed; failing
    // to remove it does not matter. For other sources, further down, a partial file means that the
    // model is reported as incomplete.
    fs::path partial = models_dir_ / (info->filename + ".partial");
    if (path_exists(partial)) {
      std::error_code ignored;
      fs::remove(partial, ignored);
    }
    return *candidate;
  }

  if (!candidate || !path_exists(*candidate)) {
    remove_vanished_models(id);
    return std::unexpected("Complete model file not found: " + key);
  }
  if (path_exists(models_dir_ / (info->filename + ".partial")))
    return std::unexpected("Model file is incomplete: " + key);
  return *candidate;
}

std::optional<fs::path> ModelManager::language_detector_path() const {
  const catalog::LanguageDetectorSpec* det = detector();
  if (!det) return std::nullopt;
  if (auto cached = find_in_hub_cache(hub_roots_(), det->repository, det->revision, det->filename)) return cached;
  std::optional<fs::path> local = join_model_file(models_dir_, det->filename);
  std::error_code ec;
  // Unlike the plain existence test used for models, this also turns down a folder that bears the
  // detector's name.
  if (local && fs::is_regular_file(fs::status(*local, ec))) return local;
  return std::nullopt;
}

// Corrects one entry after its file was found missing, by the same rule as the full refresh:
// discovered entries go, the others are marked as not downloaded.
void ModelManager::remove_vanished_models(std::string_view id) {
  std::string message;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(std::string(id));
    // Another thread may have removed the entry in the meantime; then nothing has changed and no
    // event is sent.
    if (it == registry_.end()) return;
    const auto* hub = hub_source(it->second);
    if (it->second.is_custom || (hub && is_catalog_hub_file(hub->repo_id, it->second.filename))) {
      registry_.erase(it);
      message = "Removing vanished discovered model '" + std::string(id) + "'";
    } else {
      it->second.is_downloaded = false;
      message = "Marking model '" + std::string(id) + "' as unavailable on disk";
    }
  }
  // Logging and the event come after the lock is released, so a listener that reads the registry
  // is not held up by this call.
  log::info(kLogTarget, "{}", message);
  emit("models-updated", "null");
}

namespace {

// The nearest of `path` and its ancestors whose name begins with "models--".
std::optional<fs::path> repository_folder_of(const fs::path& path) {
  // Walks upwards: from "models--a--b/snapshots/c/f.gguf" it passes three names and returns
  // "models--a--b".
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    std::string name = p.filename().string();
    if (text::is_valid_utf8(name) && name.starts_with("models--")) return p;
    // The parent of a root folder is the root itself, so without this test an absolute path with
    // no match would loop forever.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// Whether a symbolic link below `folder` other than the candidates resolves
// to `target`.
std::expected<bool, std::error_code> blob_referenced_elsewhere(const fs::path& folder, const fs::path& target,
                                                               const std::set<fs::path>& candidates) {
  // Goes through the tree below folder depth first and stops at the first link found. An error is
  // returned instead of false, so the caller cannot mistake an incomplete search for an unused
  // blob.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path path = it->path();
    // The candidates are about to be deleted themselves, so their links must not keep the blob
    // alive.
    if (candidates.contains(path)) continue;
    // symlink_status looks at the link itself. A link to a folder is therefore resolved but not
    // entered, which keeps the recursion from running in circles.
    auto own = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_symlink(own)) {
      fs::path resolved = fs::canonical(path, ec);
      // A link whose target is gone does not refer to the blob, so it is skipped. Other errors
      // leave the question open and end the search.
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) return std::unexpected(ec);
      if (resolved == target) return true;
    } else if (fs::is_directory(own)) {
      auto nested = blob_referenced_elsewhere(path, target, candidates);
      if (!nested) return nested;
      if (*nested) return true;
    }
  }
  // A failed increment yields the end iterator and leaves the loop without reaching the test
  // inside it.
  if (ec) return std::unexpected(ec);
  return false;
}

// Delete is chosen only when the search found no other link; when that could not be established
// the blob is kept, with a warning.
enum class BlobDecision { Delete, Keep, KeepWithWarning };

// blob is set only with Delete, and error only with KeepWithWarning.
struct BlobOutcome {
  BlobDecision decision;
  fs::path blob;
  std::string error;
};

BlobOutcome decide_blob(const fs::path& link, const fs::path& repo, const std::set<fs::path>& candidates) {
  std::error_code ec;
  fs::path target = fs::canonical(link, ec);
  // The link leads nowhere, so there is no blob to decide about, and the caller still removes the
  // link.
  if (ec == std::errc::no_such_file_or_directory) return {BlobDecision::Keep, {}, {}};
  if (ec) return {BlobDecision::KeepWithWarning, {}, io_error_text(ec)};
  // Resolved like the target, so that the two paths can be compared even when the cache folder is
  // itself reached through a link.
  fs::path blobs = fs::canonical(repo / "blobs", ec);
  if (ec) return {BlobDecision::KeepWithWarning, {}, io_error_text(ec)};
  // Only a file lying directly in the repository's blobs folder may be deleted. A link to
  // somewhere else loses the link but not its target.
  if (!target.has_parent_path() || target.parent_path() != blobs) return {BlobDecision::Keep, {}, {}};
  auto elsewhere = blob_referenced_elsewhere(repo / "snapshots", target, candidates);
  if (!elsewhere) return {BlobDecision::KeepWithWarning, {}, io_error_text(elsewhere.error())};
  if (*elsewhere) return {BlobDecision::Keep, {}, {}};
  return {BlobDecision::Delete, target, {}};
}

}  // namespace

// The source has to be a hub source, since std::get throws otherwise; delete_model checks this
// first. The result tells whether a file was removed, and an error may leave earlier removals
// done.
std::expected<bool, std::string> ModelManager::delete_hub_files(const ModelInfo& info) {
  const auto& hub = std::get<HuggingFaceSource>(info.source);
  const auto candidates = hub_cache_candidates(hub_roots_(), hub.repo_id, hub.revision, info.filename);
  const std::set<fs::path> candidate_set(candidates.begin(), candidates.end());
  bool removed = false;

  for (const auto& entry : candidates) {
    std::error_code ec;
    bool is_link = fs::is_symlink(fs::symlink_status(entry, ec));
    std::optional<fs::path> repo = repository_folder_of(entry);
    if (repo && is_link && path_exists(*repo)) {
      // The blob is handled before its link, because the link is what leads to it. When two
      // candidates share a blob, the first deletes it and the second then finds its target gone
      // and keeps to removing the link.
      BlobOutcome outcome = decide_blob(entry, *repo, candidate_set);
      if (outcome.decision == BlobDecision::Delete) {
        log::info(kLogTarget, "Deleting HF cache blob at: {}", outcome.blob.string());
        auto gone = remove_file_if_present(outcome.blob);
        if (!gone) return std::unexpected(gone.error());
        removed = removed || *gone;
      } else if (outcome.decision == BlobDecision::KeepWithWarning) {
        log::warn(kLogTarget, "Keeping HF cache blob for {}: {}", entry.string(), outcome.error);
      }
    }
    log::info(kLogTarget, "Deleting HF cache file at: {}", entry.string());
    auto gone = remove_file_if_present(entry);
    if (!gone) return std::unexpected(gone.error());
    removed = removed || *gone;
  }

  // A copy in the models folder and its unfinished download. An empty file
  // name would name the models folder itself: nothing to delete then.
  if (auto model_file = join_model_file(models_dir_, info.filename)) {
    for (const fs::path& p : {*model_file, models_dir_ / (info.filename + ".partial")}) {
      if (!path_exists(p)) continue;
      log::info(kLogTarget, "Deleting model file at: {}", p.string());
      std::error_code ec;
      fs::remove(p, ec);
      if (ec) return std::unexpected(io_error_text(ec));
      removed = true;
    }
  }
  return removed;
}

// Succeeds when there is nothing on disk, so that delete_model can still clear a stale entry. An
// error on the model file returns before the partial file is touched.
std::expected<void, std::string> ModelManager::delete_models_dir_files(const ModelInfo& info) {
  std::optional<fs::path> model_file = join_model_file(models_dir_, info.filename);
  if (model_file) {
    fs::path partial = models_dir_ / (info.filename + ".partial");
    log::debug(kLogTarget, "ModelManager: Model path: {}", model_file->string());
    log::debug(kLogTarget, "ModelManager: Partial path: {}", partial.string());
    bool any = false;
    if (path_exists(*model_file)) {
      any = true;
      log::info(kLogTarget, "Deleting model file at: {}", model_file->string());
      std::error_code ec;
      fs::remove(*model_file, ec);
      if (ec) return std::unexpected(io_error_text(ec));
      log::info(kLogTarget, "Model file deleted successfully");
    }
    if (path_exists(partial)) {
      any = true;
      log::info(kLogTarget, "Deleting partial file at: {}", partial.string());
      std::error_code ec;
      fs::remove(partial, ec);
      if (ec) return std::unexpected(io_error_text(ec));
      log::info(kLogTarget, "Partial file deleted successfully");
    }
    if (!any) log::debug(kLogTarget, "ModelManager: no files found on disk for {}; clearing stale entry", info.id);
  } else {
    log::debug(kLogTarget, "ModelManager: no files found on disk for {}; clearing stale entry", info.id);
  }
  return {};
}

// A cancelled download that has not stopped yet counts as not running, as it does in
// update_download_status.
bool ModelManager::download_running(std::string_view id) const {
  std::lock_guard lock(active_downloads_->mutex);
  auto it = active_downloads_->entries.find(id);
  return it != active_downloads_->entries.end() && !it->second.token.is_cancelled();
}

// Refuses while a download is running, removes the files, then updates the registry and announces
// the change. If removing files fails, the entry stays as it is and no event is sent.
std::expected<void, std::string> ModelManager::delete_model(std::string_view id) {
  log::debug(kLogTarget, "ModelManager: delete_model called for: {}", id);
  std::optional<ModelInfo> info = get_model_info(id);
  if (!info) return std::unexpected("Model not found: " + std::string(id));

  // A running download would write the files again (or into what is being
  // deleted): refused. A cancelled one is given a moment to stop.
  std::shared_ptr<DownloadEnd> stopping;
  {
    std::lock_guard lock(active_downloads_->mutex);
    auto it = active_downloads_->entries.find(id);
    if (it != active_downloads_->entries.end()) {
      if (!it->second.token.is_cancelled()) return std::unexpected("Model is currently downloading: " + std::string(id));
      // The shared pointer is copied out, so the wait below needs no lock and the object survives
      // even if the download's entry is erased meanwhile.
      stopping = it->second.end;
    }
  }
  // The wait is bounded; if the cancelled download has not ended by then, the deletion is refused
  // like one for a running download.
  if (stopping && !stopping->wait_for(stopping_download_wait_))
    return std::unexpected("Model is currently downloading: " + std::string(id));
  log::debug(kLogTarget, "ModelManager: Found model info: {}", model_info_debug(*info));

  if (const auto* hub = hub_source(*info)) {
    auto removed = delete_hub_files(*info);
    if (!removed) return std::unexpected(removed.error());
    // Finding no files is not a failure: the entry is stale, and the steps below bring it up to
    // date.
    if (!*removed)
      log::debug(kLogTarget, "ModelManager: no HF cache/model files found on disk for {}; clearing stale entry", id);
    if (is_catalog_hub_file(hub->repo_id, info->filename)) {
      // The lock lasts for this block only and has to be released before update_download_status,
      // which takes the same mutex.
      std::lock_guard lock(registry_mutex_);
      registry_.erase(std::string(id));
    }
    update_download_status();
  } else {
    if (auto done = delete_models_dir_files(*info); !done) return done;
    // A custom entry cannot be downloaded again, so it leaves the registry. Other entries stay
    // listed and get their flags refreshed.
    if (info->is_custom) {
      std::lock_guard lock(registry_mutex_);
      registry_.erase(std::string(id));
      log::debug(kLogTarget, "ModelManager: removed custom model from available models");
    } else {
      update_download_status();
      log::debug(kLogTarget, "ModelManager: download status updated");
    }
  }
  // Sent last, so a listener that reads the registry in response finds the deletion already
  // applied.
  emit("model-deleted", json::quote(id));
  return {};
}

}  // namespace vumo::model
