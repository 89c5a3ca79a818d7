// Switching the user's model: `set_active_model`, reached from the web view's
// command and from the tray's model menu.
//
// The new selection is stored before the load starts and put back when the
// load fails. A file transcription in progress, or another load, refuses the
// switch at once instead of waiting.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/events/event_sink.h"
#include "managers/model/model_manager.h"

namespace vumo::settings {
class SettingsStore;
}

namespace vumo::model {

// What the switch needs of the transcription manager.
class TranscriptionControl {
 public:
  virtual ~TranscriptionControl() = default;

  // A file transcription is running.
  virtual bool is_file_busy() = 0;
  // Sets the loading flag; false when another load already holds it.
  virtual bool try_begin_loading() = 0;
  // Clears the loading flag and wakes everyone waiting for it.
  virtual void end_loading() = 0;
  // Loads the model (it announces its own loading events); the error's text
  // on failure.
  virtual std::expected<void, std::string> load_model(std::string_view model_id) = 0;
  // Raises the model-load-failed notice for the model's display name and the
  // load error.
  virtual void raise_load_failed_notice(std::string_view model_name, std::string_view error) = 0;
};

// Switches to `model_id`. Errors: "The model can't change while a file is
// transcribing", "Model load already in progress", "Model not found: <id>",
// "Model not downloaded: <id>", or the load error's text.
std::expected<void, std::string> set_active_model(ModelManager& models, settings::SettingsStore& settings,
                                                  TranscriptionControl& transcription, EventSink& events,
                                                  std::string_view model_id);

}  // namespace vumo::model
