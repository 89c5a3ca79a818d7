/*
 * Switches the selected model in a fixed order: refusals, then the settings write, then the load.
 * The file-busy check comes before the loading flag is taken, so that refusal leaves the flag
 * alone; once it is taken, a guard gives it back on each return. One settings update both stores
 * the new id and reads the old id and the unload policy, which decide whether to load and what to
 * restore.
 */
#include "managers/model/active_model.h"

#include "base/json/value.h"
#include "base/log/log.h"
#include "settings/settings_store.h"

namespace vumo::model {
namespace {

constexpr std::string_view kCommandsTarget = "vumo_app_lib::commands::models";

// Clears the loading flag when the switch ends, on every path.
class LoadingGuard {
 public:
  explicit LoadingGuard(TranscriptionControl& t) : t_(t) {}
  ~LoadingGuard() { t_.end_loading(); }
  LoadingGuard(const LoadingGuard&) = delete;
  LoadingGuard& operator=(const LoadingGuard&) = delete;

 private:
  TranscriptionControl& t_;
};

}  // namespace

std::expected<void, std::string> set_active_model(ModelManager& models, settings::SettingsStore& settings,
                                                  TranscriptionControl& transcription, EventSink& events,
                                                  std::string_view model_id) {
  const std::string id(model_id);
  if (transcription.is_file_busy()) return std::unexpected("The model can't change while a file is transcribing");
  if (!transcription.try_begin_loading()) return std::unexpected("Model load already in progress");
  // Built only after `try_begin_loading` returned true; any earlier, its destructor would clear a
  // flag held by another load.
  LoadingGuard guard(transcription);

  std::optional<ModelInfo> info = models.get_model_info(id);
  if (!info) return std::unexpected("Model not found: " + id);
  if (!info->is_downloaded) return std::unexpected("Model not downloaded: " + id);

  std::string previous;
  settings::ModelUnloadTimeout unload = settings::ModelUnloadTimeout::Min5;
  (void)settings.update_settings([&](settings::AppSettings& s) {
    // Must be read before the line that overwrites it, or a failed load would "restore" the new
    // id.
    previous = s.selected_model;
    unload = s.model_unload_timeout;
    s.selected_model = id;
  });

  // Under this policy `load_model` is not called, so the event is emitted here.
  if (unload == settings::ModelUnloadTimeout::Immediately) {
    json::OrderedValue payload = json::OrderedValue::object();
    payload["event_type"] = "selection_changed";
    payload["model_id"] = id;
    payload["model_name"] = info->name;
    payload["error"] = nullptr;
    events.emit("model-state-changed", json::write(payload));
    log::info(kCommandsTarget, "Model selection changed to {} (not loading — unload set to Immediately).", id);
    return {};
  }

  auto loaded = transcription.load_model(id);
  if (loaded) return {};
  transcription.raise_load_failed_notice(info->name, loaded.error());
  (void)settings.update_settings([&](settings::AppSettings& s) { s.selected_model = previous; });
  return std::unexpected(loaded.error());
}

}  // namespace vumo::model
