// `ModelManager`: the one registry of every speech model the application
// knows (the five legacy Whisper entries, the catalog's speech models, and
// model files found in the models folder and in the shared model-hub cache),
// their download state, automatic selection, file resolution and deletion.
//
//   auto manager = vumo::model::ModelManager::create(options);   // once, at start-up
//   if (!manager) fatal("Failed to initialize model manager");
//   auto list = (*manager)->get_available_models();               // display order
//   auto path = (*manager)->get_model_path("small");              // before a load
//
// Threading: every member may be called from any thread once `create` has
// returned. The registry lock and the lock of the running downloads are each
// held only for one look-up or update (the status refresh holds the registry
// lock for its file checks), never together, and never across a wait, an
// event or a settings access.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_entries.h"
#include "base/events/event_sink.h"
#include "base/sync/cancel.h"
#include "managers/model/model_info.h"

namespace vumo::settings {
class SettingsStore;
}

namespace vumo::model {

// Model id -> record. Its iteration order carries no meaning: every listing
// shown in order is sorted.
using Registry = std::unordered_map<std::string, ModelInfo>;

// How one running download ended, for the calls that wait for it (a second
// request for the same model joins the running download).
class DownloadEnd {
 public:
  // Records the result and wakes every waiter; later calls change nothing.
  void finish(std::expected<void, std::string> result);
  // Waits for the end and returns its result.
  std::expected<void, std::string> wait();
  // Waits at most `limit`; true when the download has ended.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::expected<void, std::string> result_;
};

// One running download: its cancellation token and its end.
struct ActiveDownload {
  CancelToken token;
  std::shared_ptr<DownloadEnd> end = std::make_shared<DownloadEnd>();
};

// The running downloads, by model id. The download flow registers its own
// entry and removes only that entry; cancelling leaves the entry (with its
// token cancelled) for the flow to remove when it has stopped.
struct ActiveDownloads {
  std::mutex mutex;
  std::map<std::string, ActiveDownload, std::less<>> entries;
};

// The retired model ids of earlier versions, with the files they left in the
// models folder and the catalog repository that replaces each.
struct RetiredModel {
  std::string_view id;
  std::string_view name;
  std::vector<std::string_view> legacy_paths;
  std::string_view replacement_repo;
  std::uint64_t size_mb;
};
const std::vector<RetiredModel>& retired_models();

struct ModelManagerOptions {
  // The application data folder; the process's own when empty.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // A file among the program's resources by relative path ("resources/models/
  // ggml-small.bin"), or nothing when it cannot be resolved. No migration of
  // bundled files when empty.
  std::function<std::optional<std::filesystem::path>(std::string_view)> resolve_resource;
  // Model files among the resources ("resources/models/<name>") that the
  // program ships ready to use: copied into the models folder, when missing
  // there, before the folder is scanned at start-up and at every rescan, so
  // that they are listed at once and a deleted one can be put back.
  std::vector<std::string> shipped_models;
  // The hub-cache roots, asked afresh for every look-up; `hub_cache_roots`
  // when empty.
  std::function<std::vector<std::filesystem::path>()> hub_roots;
  // The catalog's speech-model entries and its language detector; the
  // built-in catalog's when null.
  const std::vector<catalog::CatalogEntry>* catalog_entries = nullptr;
  const std::optional<catalog::LanguageDetectorSpec>* language_detector = nullptr;
  // Where `selected_model` and `onboarding_completed` live; the process's
  // settings store when null.
  settings::SettingsStore* settings = nullptr;
  // Receives "model-deleted" and "models-updated"; events are dropped when null.
  EventSink* events = nullptr;
  // How long a deletion waits for a cancelled download of the model to stop.
  std::chrono::milliseconds stopping_download_wait{10'000};
  // Whether the engine loads models of an architecture (a catalog family, a
  // model file's general.architecture); the engine library's own answer when
  // empty. Decides each entry's `is_runnable`.
  std::function<bool(std::string_view)> runs_architecture;
};

class ModelManager {
 public:
  // Builds the manager: the models folder (created when missing), the legacy
  // and catalog entries, both discovery scans, the bundled-model migration,
  // the download-status refresh and automatic selection. Fails with "Failed
  // to get app data dir: <reason>", or the text of an I/O error that stopped
  // the models folder or the migration.
  static std::expected<std::shared_ptr<ModelManager>, std::string> create(ModelManagerOptions options);

  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }
  const std::shared_ptr<ActiveDownloads>& active_downloads() const { return active_downloads_; }
  std::atomic<bool>& rescan_in_progress() { return *rescan_in_progress_; }
  settings::SettingsStore& settings() const { return *settings_; }
  EventSink& events() const { return *events_; }

  // ---- Registry reads ------------------------------------------------------

  // Copies of every entry in display order: catalog rank (unranked last),
  // recommended first, accuracy then speed descending, then name by bytes.
  std::vector<ModelInfo> get_available_models() const;
  // A copy of the entry with exactly this id.
  std::optional<ModelInfo> get_model_info(std::string_view id) const;
  // A copy of the whole registry (for a rescan, which scans the copy).
  Registry registry_snapshot() const;
  // Runs `change` on the registry under its lock.
  void with_registry(const std::function<void(Registry&)>& change);
  // Adds the entries of `scanned` whose keys are still vacant; returns how many.
  std::size_t insert_vacant(const Registry& scanned);

  // ---- Discovery -----------------------------------------------------------

  // Registers catalog quants and custom ".gguf"/".bin" files of the models
  // folder that `registry` lacks. An error when the folder cannot be listed.
  std::expected<void, std::string> discover_models_dir(Registry& registry) const;
  // Registers catalog quants and recognised speech models of the hub cache.
  void discover_hub_cache(Registry& registry) const;
  // Recomputes every entry's download state from the files and drops custom
  // models and extra catalog quants whose files are gone (unless downloading).
  void update_download_status();
  // Keeps `selected_model` pointing at a model on disk, and after onboarding
  // selects the first downloaded model when nothing is selected.
  void auto_select_model();
  // Looks for model files that appeared since start-up: puts back the
  // shipped models missing from the models folder (as start-up does), scans a
  // copy of the registry, adds the ids the registry still lacks, refreshes the
  // download state, runs automatic selection and sends "models-updated". One
  // rescan at a time: false (and nothing done) when another one is running.
  bool rescan_local_models();

  // ---- Files ---------------------------------------------------------------

  // The path of the model's complete file, or "Model not found: <id>",
  // "Model not available: <id>", "Model is currently downloading: <id>",
  // "Complete model file not found in HF cache or models dir: <id>",
  // "Complete model file not found: <id>", "Model file is incomplete: <id>".
  std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id);
  // Where the downloaded language detector is, or nothing.
  std::optional<std::filesystem::path> language_detector_path() const;
  // Forgets an entry whose file vanished: custom models and extra catalog
  // quants leave the registry, others are marked not downloaded; then
  // "models-updated". Nothing for an unknown id.
  void remove_vanished_models(std::string_view id);
  // Removes the model's files and brings the registry up to date; then
  // "model-deleted". "Model not found: <id>", "Model is currently
  // downloading: <id>" (a cancelled download is first given time to stop),
  // or the first I/O failure.
  std::expected<void, std::string> delete_model(std::string_view id);
  // Whether a download of the model is registered and not cancelled.
  bool download_running(std::string_view id) const;

  // True when the file is one of a catalog model's files but not the one its
  // registry entry uses.
  bool is_catalog_hub_file(std::string_view repo_id, std::string_view filename) const;
  // Whether one of the retired model's old files or folders is in the models folder.
  bool retired_model_files_present(const std::vector<std::string_view>& legacy_paths) const;
  // The hub-cache roots this manager searches.
  std::vector<std::filesystem::path> hub_cache_roots() const;
  // The catalog entries the registry was seeded from.
  const std::vector<catalog::CatalogEntry>& catalog_entries() const { return *catalog_entries_; }
  // The catalog's language detector, or null when it names none.
  const catalog::LanguageDetectorSpec* language_detector() const { return detector(); }

 private:
  explicit ModelManager(ModelManagerOptions& options, std::filesystem::path models_dir);

  // Copies the shipped models that the models folder lacks from the
  // resources; the first I/O failure stops it.
  std::expected<void, std::string> restore_shipped_models() const;
  std::uint32_t display_order(std::string_view id) const;
  const catalog::LanguageDetectorSpec* detector() const;
  // Sets `info.is_runnable` from the model's architecture (none: not runnable).
  void mark_runnable(ModelInfo& info, const std::optional<std::string>& architecture) const;
  std::expected<bool, std::string> delete_hub_files(const ModelInfo& info);
  std::expected<void, std::string> delete_models_dir_files(const ModelInfo& info);
  void emit(std::string_view name, std::string payload) const;

  std::filesystem::path models_dir_;
  std::function<std::optional<std::filesystem::path>(std::string_view)> resolve_resource_;
  std::vector<std::string> shipped_models_;
  std::function<std::vector<std::filesystem::path>()> hub_roots_;
  const std::vector<catalog::CatalogEntry>* catalog_entries_;
  const std::optional<catalog::LanguageDetectorSpec>* language_detector_;
  std::unordered_map<std::string, std::uint32_t> display_orders_;
  settings::SettingsStore* settings_;
  EventSink* events_;
  std::shared_ptr<ActiveDownloads> active_downloads_ = std::make_shared<ActiveDownloads>();
  std::shared_ptr<std::atomic<bool>> rescan_in_progress_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex registry_mutex_;
  Registry registry_;
  std::chrono::milliseconds stopping_download_wait_;
  std::function<bool(std::string_view)> runs_architecture_;
};

// The display-order key of `get_available_models`, for callers that sort
// their own lists the same way; `orders` maps catalog ids to their rank.
void sort_for_display(std::vector<ModelInfo>& models,
                      const std::unordered_map<std::string, std::uint32_t>& orders);

}  // namespace vumo::model
