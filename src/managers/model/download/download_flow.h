// Installing models: the download of one registry entry (hub models with
// their language-detector prerequisite, legacy direct downloads), the
// language-detector download on its own, and cancellation.
//
//   ModelDownloads downloads(manager, options);          // once, beside the manager
//   auto r = downloads.download_model("small");          // blocks until the end
//   downloads.cancel_download("small");                  // from any thread
//
// A running download is registered in the manager's `active_downloads` under
// the model id with its cancellation token; the cancel command reaches it
// only through that token. A second request for a model whose download runs
// joins it: it waits for that download and shares its result. A request for
// a model whose download was cancelled and is still stopping waits for it to
// stop and then starts afresh. Each download removes only its own entry.
//
// Cancellation is never a failure: a cancelled download ends successfully,
// without "model-download-complete" or "model-download-failed".
//
// Threading: every member may be called from any thread; the downloads block
// their caller. No lock of the manager is held across a transfer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "base/sync/cancel.h"
#include "managers/model/download/download.h"
#include "managers/model/download/hub_download.h"
#include "managers/model/download/progress.h"
#include "managers/model/model_manager.h"

namespace vumo::model {

inline constexpr std::string_view kCommandsLogTarget = "vumo_app_lib::commands::models";
inline constexpr std::string_view kLanguageDetectorId = "language-detector";

inline constexpr std::string_view kEventDownloadComplete = "model-download-complete";
inline constexpr std::string_view kEventDownloadFailed = "model-download-failed";
inline constexpr std::string_view kEventDownloadCancelled = "model-download-cancelled";

// Why a model the engine cannot run is not downloaded.
inline constexpr std::string_view kNotRunnableError = "Not supported by this version's speech engine";

struct ModelDownloadOptions {
  // The hub policy's options; its models folder and event sink are the
  // manager's when left empty.
  HubDownloadOptions hub{};
  // The model host's base URL, without a trailing slash.
  std::string mirror_base_url = std::string(kMirrorBaseUrl);
  // The catalog's models, searched for a hub model's mirror; the built-in
  // catalog's when null.
  const std::vector<catalog::CatalogModel>* catalog_models = nullptr;
  DownloadLimits direct_limits{};  // of the legacy direct downloads
};

// Why a download request failed. `joined`: the request joined a running
// download whose own request reports the failure.
struct DownloadFailure {
  std::string message;
  bool joined = false;
};

// {"error":..,"model_id":..}: the payload of "model-download-failed".
std::string download_failed_payload(std::string_view model_id, std::string_view error);

// Whether the languages need the separate detector: two or more codes and one
// after the first whose primary subtag differs from the first's.
bool languages_need_detector(const std::vector<std::string>& languages);

class ModelDownloads {
 public:
  ModelDownloads(std::shared_ptr<ModelManager> models, ModelDownloadOptions options = {});

  ModelManager& models() const { return *models_; }
  HubDownloader& hub() { return hub_; }

  // Downloads, finds present, or joins the running download of the model.
  // Errors: "Model not found: <id>", "No download source for model", or the
  // transfer's error.
  std::expected<void, DownloadFailure> download_model(std::string_view id);

  // The detector on disk: true when present or downloaded, false when
  // cancelled. Serialised: one caller downloads, the others then find it.
  std::expected<bool, std::string> ensure_language_detector(const ProgressContext& identity,
                                                            const CancelToken& cancel);

  // The `download_language_detector` command: registered under
  // "language-detector"; "model-download-complete" when available; on an
  // error the log line and "model-download-failed", and its text.
  std::expected<void, std::string> download_language_detector();

  // The `cancel_download` command: cancels the registered token (its entry
  // stays until the download has stopped), clears `is_downloading`, refreshes
  // the download state and sends "model-download-cancelled".
  void cancel_download(std::string_view id);

  // The mirror of a catalog model's file whose id ("<repository>/<file>") is
  // `id`, with the file's digest; empty when no catalog model matches.
  std::vector<MirrorSource> mirrors_for(std::string_view id) const;

 private:
  struct Claim;
  Claim claim(const std::string& id);
  void release(const std::string& id, const CancelToken& token);

  std::expected<void, DownloadFailure> download_direct(const ModelInfo& info);
  std::expected<void, DownloadFailure> download_hub(const ModelInfo& info);

  std::shared_ptr<ModelManager> models_;
  ModelDownloadOptions options_;
  HubDownloader hub_;

  // Serialises detector downloads; waiting for it ends on cancellation.
  std::mutex detector_mutex_;
  std::condition_variable_any detector_cv_;
  bool detector_busy_ = false;
};

}  // namespace vumo::model
