/*
 * Runs model downloads so that at most one is active per id. A request claims its id in the shared
 * `active_downloads` table and either owns the download or joins the running one and waits for its
 * end. The owner fetches by direct URL or through the hub, updates the registry and emits the
 * events. On each way out the table entry must be erased before the end is published, because
 * waiting requests look the id up again as soon as they wake.
 */
#include "managers/model/download/download_flow.h"

#include <fmt/format.h>

#include "base/json/value.h"
#include "base/log/log.h"
#include "managers/model/hub_cache_lookup.h"
#include "managers/model/model_fs.h"
#include "system_languages/system_languages.h"

namespace vumo::model {
namespace fs = std::filesystem;

std::string download_failed_payload(std::string_view model_id, std::string_view error) {
  json::OrderedValue payload = json::OrderedValue::object();
  payload["error"] = std::string(error);
  payload["model_id"] = std::string(model_id);
  return json::write(payload);
}

// Compares canonical codes, so two spellings of one language count as one. A list with fewer than
// two entries needs no detector.
bool languages_need_detector(const std::vector<std::string>& languages) {
  if (languages.size() < 2) return false;
  const std::string_view first = languages::canonical_language_code(languages.front());
  for (std::size_t i = 1; i < languages.size(); ++i)
    if (languages::canonical_language_code(languages[i]) != first) return true;
  return false;
}

// What a request holds in `active_downloads`: its own entry, or the entry of
// the running download it joined.
struct ModelDownloads::Claim {
  // For a joined request these belong to the running download, so only an owner may release or
  // finish them.
  CancelToken token;
  std::shared_ptr<DownloadEnd> end;
  bool joined = false;
};

namespace {

// Shows or clears the registry entry's "downloading" mark.
void mark_downloading(ModelManager& models, const std::string& id, bool downloading) {
  models.with_registry([&](Registry& registry) {
    // An id that is not in the registry is silently passed over.
    auto it = registry.find(id);
    if (it != registry.end()) it->second.is_downloading = downloading;
  });
}

// Removes the `active_downloads` entry of the download holding `token`,
// never another's.
void remove_active_entry(ModelManager& models, const std::string& id, const CancelToken& token) {
  auto& active = *models.active_downloads();
  std::lock_guard lock(active.mutex);
  auto it = active.entries.find(id);
  // Matching the id alone would not do: after an entry is erased, a new request may have
  // registered its own under the same id.
  if (it != active.entries.end() && it->second.token.same_as(token)) active.entries.erase(it);
}

// One registered download, from the moment its entry shows as downloading.
// Unless the success road has set `completed`, its release clears the
// entry's `is_downloading` and removes the download's own entry; either way
// it publishes the result to the requests that joined.
class DownloadGuard {
 public:
  // Expects a claim that was not joined; the mark set here stays until the destructor or the
  // success road clears it.
  DownloadGuard(ModelManager& models, std::string model_id, CancelToken token, std::shared_ptr<DownloadEnd> end)
      : models_(models), model_id_(std::move(model_id)), token_(std::move(token)), end_(std::move(end)) {
    mark_downloading(models_, model_id_, true);
  }
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  ~DownloadGuard() {
    // The entry goes before `finish`: a request waiting in `claim` would otherwise wake, find the
    // cancelled entry still there and go round again without waiting.
    if (!completed) {
      mark_downloading(models_, model_id_, false);
      remove_entry();
    }
    end_->finish(std::move(result));
  }

  void remove_entry() { remove_active_entry(models_, model_id_, token_); }

  // Set by the success road, which must then clear the mark and remove the entry itself.
  bool completed = false;
  // Starts out as success and is changed only on failure, so requests that joined a cancelled
  // download see no error.
  std::expected<void, std::string> result;

 private:

  ModelManager& models_;
  std::string model_id_;
  CancelToken token_;
  std::shared_ptr<DownloadEnd> end_;
};

std::expected<void, DownloadFailure> failure(std::string message) {
  return std::unexpected(DownloadFailure{std::move(message), false});
}

// Waits for the running download a request joined and shares its result.
std::expected<void, DownloadFailure> join(const std::string& id, DownloadEnd& end) {
  log::info(kLogTarget, "Download of {} is already running; waiting for it", id);
  auto r = end.wait();
  // The `true` sets a shared failure apart from the owner's own, which `failure` builds with
  // `false`.
  if (!r) return std::unexpected(DownloadFailure{r.error(), true});
  return {};
}

}  // namespace

// The hub's options are completed from `models_` and `options_`, so both must be initialised
// before `hub_`. Only values left unset are filled in; a caller's own folder or sink stays.
ModelDownloads::ModelDownloads(std::shared_ptr<ModelManager> models, ModelDownloadOptions options)
    : models_(std::move(models)), options_(std::move(options)), hub_([&] {
        HubDownloadOptions hub = options_.hub;
        if (hub.models_dir.empty()) hub.models_dir = models_->models_dir();
        if (!hub.events) hub.events = &models_->events();
        return hub;
      }()) {
  if (!options_.catalog_models) options_.catalog_models = &catalog::builtin_catalog().models;
}

// Ends in one of three ways for each look at the table: no entry registers a new one, a live entry
// is joined, a cancelled entry is waited out and the table read again.
ModelDownloads::Claim ModelDownloads::claim(const std::string& id) {
  auto& active = *models_->active_downloads();
  for (;;) {
    std::shared_ptr<DownloadEnd> stopping;
    {
      std::lock_guard lock(active.mutex);
      auto it = active.entries.find(id);
      if (it == active.entries.end()) {
        ActiveDownload entry;
        // Taken from the entry before it is moved into the table, so claim and table refer to the
        // same download.
        Claim own{entry.token, entry.end, false};
        active.entries.emplace(id, std::move(entry));
        return own;
      }
      if (!it->second.token.is_cancelled()) return Claim{it->second.token, it->second.end, true};
      // The shared pointer keeps the end alive after its entry is erased. The wait happens outside
      // the lock because the stopping download needs this mutex to erase that entry.
      stopping = it->second.end;
    }
    // A cancelled download is stopping: once it has, start afresh.
    stopping->wait();
  }
}

void ModelDownloads::release(const std::string& id, const CancelToken& token) {
  remove_active_entry(*models_, id, token);
}

// An id has the form repository, slash, file name: repository "a/b" with file "c.bin" matches
// "a/b/c.bin". Models whose default file sits in a subfolder are skipped, yet all files of the
// others are compared, not just the default. No match gives an empty list.
std::vector<MirrorSource> ModelDownloads::mirrors_for(std::string_view id) const {
  for (const auto& model : *options_.catalog_models) {
    if (model.role != "asr") continue;
    const catalog::CatalogFile* chosen = catalog::default_quant_file(model);
    if (!chosen || chosen->filename.find('/') != std::string::npos) continue;
    for (const auto& [quant, file] : model.files) {
      if (fmt::format("{}/{}", model.repository, file.filename) == id)
        return mirror_urls(options_.mirror_base_url, model.repository, model.revision, file.filename, file.sha256,
                           file.size);
    }
  }
  return {};
}

// Refusals come before any claim, so they touch neither the table nor the registry's marks. A
// source that is neither local nor a URL goes to the hub.
std::expected<void, DownloadFailure> ModelDownloads::download_model(std::string_view model_id) {
  const std::string id(model_id);
  std::optional<ModelInfo> info = models_->get_model_info(id);
  if (!info) return failure("Model not found: " + id);
  if (std::holds_alternative<LocalSource>(info->source)) return failure("No download source for model");
  // Hundreds of megabytes that would only end in a load failure.
  if (!info->is_runnable) return failure(std::string(kNotRunnableError));

  return std::holds_alternative<UrlSource>(info->source) ? download_direct(*info) : download_hub(*info);
}

std::expected<void, DownloadFailure> ModelDownloads::download_direct(const ModelInfo& info) {
  const auto& source = std::get<UrlSource>(info.source);
  auto final_path = join_model_file(models_->models_dir(), info.filename);
  // An empty result means the name would lead outside the models folder; it is refused before the
  // partial path is built from it.
  if (!final_path) return failure("the model's file name leaves the models folder: " + info.filename);
  const fs::path partial = models_->models_dir() / (info.filename + ".partial");

  // The final name is given only after verification, so its presence means the work is done and a
  // leftover partial file is of no use.
  if (path_exists(*final_path)) {
    if (path_exists(partial)) {
      std::error_code ignored;
      fs::remove(partial, ignored);
    }
    models_->update_download_status();
    return {};
  }

  // Marking: the token is registered, the entry shows as downloading.
  Claim claimed = claim(info.id);
  if (claimed.joined) return join(info.id, *claimed.end);
  DownloadGuard guard(*models_, info.id, claimed.token, claimed.end);
  const CancelToken& cancel = claimed.token;

  // No expected size is known here, only the hash, so a partial file that is already whole is
  // recognised by `download_file` through the server's 416 and the checksum.
  auto outcome = download_file({source.url, partial, std::nullopt, source.sha256},
                               ProgressContext{std::nullopt, info.id, 0}, models_->events(), cancel,
                               options_.direct_limits);
  // A cancelled download is never classified as failed.
  if (cancel.is_cancelled() || (outcome && outcome->cancelled)) {
    log::info(kLogTarget, "Download cancelled for: {}", info.id);
    return {};
  }
  if (!outcome) {
    // Stored for the joined requests; the return value below reaches only this caller.
    guard.result = std::unexpected(outcome.error());
    return failure(outcome.error());
  }
  std::error_code ec;
  // Both names lie in the same folder, so the verified file appears under its final name in one
  // step.
  fs::rename(partial, *final_path, ec);
  if (ec) {
    guard.result = std::unexpected(io_error_text(ec));
    return failure(guard.result.error());
  }
  // From here the guard no longer cleans up, so the registry update and the entry's removal follow
  // by hand.
  guard.completed = true;
  models_->with_registry([&](Registry& registry) {
    auto it = registry.find(info.id);
    if (it == registry.end()) return;
    it->second.is_downloaded = true;
    it->second.is_downloading = false;
    it->second.partial_size = 0;
  });
  // Done before the event, so a listener that reacts with a new request doesn't join this finished
  // download.
  guard.remove_entry();
  emit_string_event(models_->events(), kEventDownloadComplete, info.id);
  log::info(kLogTarget, "Successfully downloaded model {} to {}", info.id, final_path->string());
  return {};
}

std::expected<void, DownloadFailure> ModelDownloads::download_hub(const ModelInfo& info) {
  const auto& source = std::get<HuggingFaceSource>(info.source);
  auto final_path = join_model_file(models_->models_dir(), info.filename);
  const auto roots = models_->hub_cache_roots();
  // Present means found in one of the hub cache roots or in the models folder. A file name that
  // can't be joined counts as absent.
  const bool present = (final_path && find_in_hub_cache(roots, source.repo_id, source.revision, info.filename)) ||
                       (final_path && path_exists(*final_path));

  const catalog::LanguageDetectorSpec* detector = models_->language_detector();
  // The detector is fetched only when the model can't tell languages apart itself, supports more
  // than one, the catalog names a detector and none is on disk yet.
  const bool needs_detector = !info.supports_language_detection &&
                              languages_need_detector(info.supported_languages) && detector &&
                              !models_->language_detector_path();

  if (!needs_detector && present) {
    models_->update_download_status();
    emit_string_event(models_->events(), kEventDownloadComplete, info.id);
    return {};
  }

  Claim claimed = claim(info.id);
  if (claimed.joined) return join(info.id, *claimed.end);
  DownloadGuard guard(*models_, info.id, claimed.token, claimed.end);
  const CancelToken& cancel = claimed.token;

  const std::vector<MirrorSource> mirrors = mirrors_for(info.id);
  std::uint64_t bytes_before = 0;
  if (needs_detector) {
    std::uint64_t model_bytes = 0;
    if (!present) {
      // An estimate from the rounded size, 500 giving 524,288,000 bytes; the exact size from the
      // catalog replaces it when the file is listed.
      model_bytes = info.size_mb * 1'048'576;
      for (const auto& entry : models_->catalog_entries()) {
        if (entry.source.repo_id != source.repo_id) continue;
        auto file = std::find_if(entry.files.begin(), entry.files.end(),
                                 [&](const catalog::CatalogEntryFile& f) { return f.filename == info.filename; });
        // Several entries can share a repository, so the search goes on until one lists this very
        // file.
        if (file == entry.files.end()) continue;
        model_bytes = file->size;
        break;
      }
    }
    const std::uint64_t detector_bytes = detector->size;
    // Detector and model share one progress count under the model's id. With 10 bytes of detector
    // and 90 of model, the total is 100 from the start and the model's part begins at 10.
    auto got = ensure_language_detector(ProgressContext{model_bytes + detector_bytes, info.id, 0}, cancel);
    if (cancel.is_cancelled() || (got && !*got)) {
      log::info(kLogTarget, "HF download cancelled for: {}", info.id);
      return {};
    }
    // A failed detector doesn't stop the model; `bytes_before` stays 0, so the bytes that never
    // came are not counted.
    if (!got) {
      log::warn(kLogTarget, "Language detector download failed; continuing with {}: {}", info.id, got.error());
    } else {
      bytes_before = detector_bytes;
    }
  }

  if (!present) {
    HubDownloadRequest request;
    request.model_id = info.id;
    request.bytes_before = bytes_before;
    request.mirrors = mirrors;
    request.label = info.id;
    request.repo_id = source.repo_id;
    request.revision = source.revision;
    request.filename = info.filename;
    // Without mirrors no hash is known here, and the request goes out with none.
    if (!mirrors.empty()) request.sha256 = mirrors.front().sha256;
    auto got = hub_.download(request, cancel);
    // Cancellation is tested before failure, so an error caused by the cancel itself isn't
    // reported; the guard then clears the mark and the entry.
    if (cancel.is_cancelled() || (got && !*got)) return {};
    if (!got) {
      guard.result = std::unexpected(got.error());
      return failure(got.error());
    }
  }

  // Unlike the direct road, nothing is written to the registry by hand; `update_download_status`
  // refreshes it.
  guard.completed = true;
  guard.remove_entry();
  models_->update_download_status();
  emit_string_event(models_->events(), kEventDownloadComplete, info.id);
  log::info(kLogTarget, "HF model {} downloaded", info.id);
  return {};
}

// Gives true when the detector is in place, false when cancelled, or the error's text. Model
// downloads and the detector's own download both come through here under different ids, so the
// claim table alone can't keep them apart.
std::expected<bool, std::string> ModelDownloads::ensure_language_detector(const ProgressContext& identity,
                                                                          const CancelToken& cancel) {
  const catalog::LanguageDetectorSpec* detector = models_->language_detector();
  if (!detector) return std::unexpected("The catalog names no language detector");

  {
    std::unique_lock lock(detector_mutex_);
    // Waits for a turn, but a cancel ends the wait at once. A flag marks the turn because holding
    // the mutex for the whole download would leave others blocked where a cancel can't reach them.
    if (!detector_cv_.wait(lock, cancel.stop_token(), [&] { return !detector_busy_; })) return false;
    detector_busy_ = true;
  }
  // Ends the turn on every way out, including an early return or an exception; otherwise later
  // requests would wait until cancelled.
  struct Unlock {
    ModelDownloads& self;
    ~Unlock() {
      {
        std::lock_guard lock(self.detector_mutex_);
        self.detector_busy_ = false;
      }
      self.detector_cv_.notify_all();
    }
  } unlock{*this};

  // Asked only once the turn is ours: the request before may have just fetched the detector.
  if (models_->language_detector_path()) return true;

  HubDownloadRequest request;
  // Set when the detector is part of a model's download, so progress is measured against the
  // combined size; empty when it is fetched alone.
  request.total_override = identity.fixed_total;
  request.model_id = identity.model_id;
  request.bytes_before = identity.offset;
  request.mirrors = mirror_urls(options_.mirror_base_url, detector->repository, detector->revision,
                                detector->filename, detector->sha256, detector->size);
  request.label = "the language detector";
  request.repo_id = detector->repository;
  request.revision = detector->revision;
  request.filename = detector->filename;
  if (!detector->sha256.empty()) request.sha256 = detector->sha256;
  return hub_.download(request, cancel);
}

// Claims the detector's id like a model's but uses no `DownloadGuard`, so release and finish are
// called by hand. A joined request only returns the shared result and emits nothing; events come
// from the owner.
std::expected<void, std::string> ModelDownloads::download_language_detector() {
  const std::string id(kLanguageDetectorId);
  Claim claimed = claim(id);
  if (claimed.joined) return claimed.end->wait();

  auto got = ensure_language_detector(ProgressContext{std::nullopt, id, 0}, claimed.token);
  // Must come before `finish` below, for the same reason as in the guard: woken requests read the
  // table again.
  release(id, claimed.token);
  std::expected<void, std::string> result;
  if (claimed.token.is_cancelled() || (got && !*got)) {
    // Cancelled: no event.
  } else if (got) {
    emit_string_event(models_->events(), kEventDownloadComplete, id);
  } else {
    log::error(kCommandsLogTarget, "Language detector download failed: {}", got.error());
    models_->events().emit(kEventDownloadFailed, download_failed_payload(id, got.error()));
    result = std::unexpected(got.error());
  }
  claimed.end->finish(result);
  return result;
}

// Only signals the download and doesn't wait for it to stop. The entry stays until the owner
// removes it, which lets `claim` hold back a new request for the same id until then.
void ModelDownloads::cancel_download(std::string_view model_id) {
  const std::string id(model_id);
  log::debug(kLogTarget, "ModelManager: cancel_download called for: {}", id);
  {
    auto& active = *models_->active_downloads();
    std::lock_guard lock(active.mutex);
    auto it = active.entries.find(id);
    if (it != active.entries.end()) {
      // Triggered under the lock, so the entry can't be erased between the lookup and the cancel.
      it->second.token.cancel();
      log::info(kLogTarget, "Cancellation token triggered for: {}", id);
    } else {
      log::warn(kLogTarget, "No active download found for: {}", id);
    }
  }
  // Reached with or without an active entry: an unknown download logs a warning, and the mark, the
  // refresh and the event still follow.
  mark_downloading(*models_, id, false);
  models_->update_download_status();
  emit_string_event(models_->events(), kEventDownloadCancelled, id);
  log::info(kLogTarget, "Download cancellation initiated for: {}", id);
}

}  // namespace vumo::model
