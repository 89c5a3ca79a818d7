/*
 * Carries out the model commands by joining the model manager, the downloads, the settings and the
 * transcription side, which keep the state; nothing is stored here between calls. Queries turn
 * that state into JSON text, and actions return an empty success or an error text. Deletion needs
 * the most care with order, since a selected model has to be unloaded and deselected before its
 * files go.
 */
#include "commands/models/model_commands.h"

#include <exception>
#include <filesystem>
#include <future>

#include "base/json/value.h"
#include "base/log/log.h"
#include "managers/model/model_fs.h"
#include "settings/settings_store.h"

namespace vumo::commands {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vumo_app_lib::commands::models";
}  // namespace

bool is_model_loading(ModelTranscription& transcription) { return !transcription.current_model().has_value(); }

std::string get_transcription_model_status(ModelTranscription& transcription) {
  auto current = transcription.current_model();
  return current ? json::quote(*current) : std::string("null");
}

std::string get_current_model(const model::ModelManager& models) {
  // Quoted even when nothing is selected, so the reply is then a pair of quotes and not null.
  return json::quote(models.settings().get_settings().selected_model);
}

std::expected<void, std::string> set_active_model(model::ModelManager& models, ModelTranscription& transcription,
                                                  std::string_view model_id) {
  return model::set_active_model(models, models.settings(), transcription, models.events(), model_id);
}

std::expected<void, std::string> download_model(model::ModelDownloads& downloads, std::string_view model_id) {
  auto done = downloads.download_model(model_id);
  if (done) return {};
  const std::string& message = done.error().message;
  // A request that joined a running download gets the error text only. The request that began it
  // does the logging and the event, so two callers of one failed download cause one announcement.
  if (!done.error().joined) {
    log::error(kTarget, "Model download failed for {}: {}", model_id, message);
    downloads.models().events().emit(model::kEventDownloadFailed, model::download_failed_payload(model_id, message));
  }
  return std::unexpected(message);
}

std::expected<void, std::string> download_language_detector(model::ModelDownloads& downloads) {
  return downloads.download_language_detector();
}

void cancel_download(model::ModelDownloads& downloads, std::string_view model_id) {
  downloads.cancel_download(model_id);
}

std::expected<void, std::string> delete_model(model::ModelManager& models, ModelTranscription& transcription,
                                              std::string_view model_id) {
  const std::string id(model_id);
  // Only the selected model takes this path; for another id the files are deleted without touching
  // the loaded model or the selection.
  if (models.settings().get_settings().selected_model == id) {
    if (transcription.is_file_busy()) return std::unexpected("The model can't change while a file is transcribing");
    // Checked before the unload, so a refused deletion leaves the model loaded.
    if (models.download_running(id)) return std::unexpected("Model is currently downloading: " + id);
    // A failed unload returns before the selection is cleared, so the model stays selected and its
    // files stay on disk.
    if (auto unloaded = transcription.unload_model(); !unloaded)
      return std::unexpected("Failed to unload model: " + unloaded.error());
    (void)models.settings().update_settings([](settings::AppSettings& s) { s.selected_model.clear(); });
  }
  auto deleted = models.delete_model(id);
  if (!deleted) {
    log::error(kTarget, "Model delete failed for {}: {}", id, deleted.error());
    return deleted;
  }
  return {};
}

std::vector<RetiredModelInfo> retired_model_listing(const model::ModelManager& models) {
  std::vector<RetiredModelInfo> out;
  for (const auto& row : model::retired_models()) {
    // One leftover is enough to list the model; a row with nothing on disk is left out.
    if (!models.retired_model_files_present(row.legacy_paths)) continue;
    out.push_back({std::string(row.id), std::string(row.name), row.size_mb, std::string(row.replacement_repo)});
  }
  return out;
}

std::string get_retired_models(const model::ModelManager& models) {
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& r : retired_model_listing(models)) {
    json::OrderedValue item = json::OrderedValue::object();
    item["id"] = r.id;
    item["name"] = r.name;
    item["size_mb"] = r.size_mb;
    item["replacement_repo"] = r.replacement_repo;
    list.push_back(std::move(item));
  }
  return json::write(list);
}

std::expected<void, std::string> delete_retired_model(const model::ModelManager& models, std::string_view model_id) {
  const std::string id(model_id);
  // Logs and wraps the error in one step, so each failing return below leaves a log line too.
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    log::error(kTarget, "Retired model delete failed for {}: {}", id, error);
    return std::unexpected(std::move(error));
  };
  const model::RetiredModel* row = nullptr;
  for (const auto& r : model::retired_models())
    if (r.id == id) row = &r;
  if (!row) return fail("Not a retired model: " + id);

  for (auto legacy : row->legacy_paths) {
    // The empty suffix stands for the finished file or folder. A legacy path "old" is thus tried
    // as "old", "old.partial" and "old.extracting".
    for (std::string_view suffix : {"", ".partial", ".extracting"}) {
      const fs::path path = models.models_dir() / (std::string(legacy) + std::string(suffix));
      std::error_code ec;
      // The entry itself decides: a link is removed as a link, never followed.
      const auto status = fs::symlink_status(path, ec);
      // A link to a folder is not a directory by this status, so it goes to the plain remove below
      // and the folder it points to keeps its contents.
      if (fs::is_directory(status)) {
        fs::remove_all(path, ec);
      } else if (fs::exists(status)) {
        fs::remove(path, ec);
      } else {
        // Absence is no error: whatever the status call left in `ec` is dropped with this turn,
        // and a model with no files left succeeds.
        continue;
      }
      // Stops at the first failure. What was removed before stays removed, and a repeated call
      // passes over it as absent.
      if (ec) return fail(model::io_error_text(ec));
      log::info(model::kLogTarget, "Deleted retired model files at {}", path.string());
    }
  }
  return {};
}

std::expected<void, std::string> rescan_local_models(model::ModelManager& models) {
  try {
    // The future carries an exception from the worker thread to `get`, which rethrows it here,
    // where it becomes an error text. Since `get` waits for the end of the rescan, capturing
    // `models` by reference is enough.
    std::async(std::launch::async, [&models] { models.rescan_local_models(); }).get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("rescan task panicked: ") + e.what());
  } catch (...) {
    // Reached by a thrown value that is not a std::exception and so has no text to pass on.
    return std::unexpected(std::string("rescan task panicked: unknown panic"));
  }
  return {};
}

}  // namespace vumo::commands
