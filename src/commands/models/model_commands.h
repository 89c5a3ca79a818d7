// Handlers of the model commands that change or report the installed and
// selected models: selection and status, download and cancellation,
// deletion, retired models and the local rescan. Each takes the managed
// state it needs and its decoded arguments, and returns its result or the
// error text the web view receives unchanged. The command bridge decodes the
// arguments ("modelId") and runs the handlers off the main thread; the
// download and rescan handlers block for as long as their work takes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/model/active_model.h"
#include "managers/model/download/download_flow.h"
#include "managers/model/model_manager.h"

namespace vumo::commands {

// What the model commands need of the transcription manager.
class ModelTranscription : public model::TranscriptionControl {
 public:
  // The id of the loaded model, or nothing.
  virtual std::optional<std::string> current_model() = 0;
  // Unloads the model (also when none is loaded) and waits for it; the
  // failure's text otherwise.
  virtual std::expected<void, std::string> unload_model() = 0;
};

// `is_model_loading`: true while no model is loaded (whether or not a load runs).
bool is_model_loading(ModelTranscription& transcription);

// `get_transcription_model_status`: the loaded model's id as a JSON string, or "null".
std::string get_transcription_model_status(ModelTranscription& transcription);

// `get_current_model`: the selected model's id as a JSON string ("" when none).
std::string get_current_model(const model::ModelManager& models);

// `set_active_model`: stores the selection, then loads the model (or only
// announces the selection under the immediate-unload policy); a failed load
// restores the previous selection.
std::expected<void, std::string> set_active_model(model::ModelManager& models, ModelTranscription& transcription,
                                                  std::string_view model_id);

// `download_model`: null when the model is on disk afterwards, already was,
// or the download was cancelled. A failure is logged and announced with
// "model-download-failed" (once, also when a second request joined it).
std::expected<void, std::string> download_model(model::ModelDownloads& downloads, std::string_view model_id);

// `download_language_detector`.
std::expected<void, std::string> download_language_detector(model::ModelDownloads& downloads);

// `cancel_download`: always null.
void cancel_download(model::ModelDownloads& downloads, std::string_view model_id);

// `delete_model`: unloads and deselects the model first when it is the
// selected one, then deletes its files. Errors: "The model can't change while
// a file is transcribing", "Model is currently downloading: <id>",
// "Failed to unload model: <reason>", or the deletion's error.
std::expected<void, std::string> delete_model(model::ModelManager& models, ModelTranscription& transcription,
                                              std::string_view model_id);

// One retired model whose old files are still in the models folder.
struct RetiredModelInfo {
  std::string id;
  std::string name;
  std::uint64_t size_mb = 0;
  std::string replacement_repo;
  bool operator==(const RetiredModelInfo&) const = default;
};

// The retired models with at least one old file or folder in the models
// folder, in the table's order.
std::vector<RetiredModelInfo> retired_model_listing(const model::ModelManager& models);

// `get_retired_models`: the listing as a JSON array of
// {"id","name","size_mb","replacement_repo"}.
std::string get_retired_models(const model::ModelManager& models);

// `delete_retired_model`: removes the retired model's old files and folders
// (also their ".partial" and ".extracting" forms). "Not a retired model: <id>"
// or the first deletion's error.
std::expected<void, std::string> delete_retired_model(const model::ModelManager& models, std::string_view model_id);

// `rescan_local_models`: runs the rescan on a worker thread and waits; null
// also when another rescan was running. "rescan task panicked: <reason>" when
// the rescan failed unexpectedly.
std::expected<void, std::string> rescan_local_models(model::ModelManager& models);

}  // namespace vumo::commands
