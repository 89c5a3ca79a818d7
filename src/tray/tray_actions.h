// What the tray does when the user acts on it: a menu item chosen, a click
// on the icon, and the refresh after model events.
//
// The actions reach the rest of the application through `TrayActionPorts`,
// which start-up implements over the shell, the settings, the model and
// transcription managers, the recording pipeline, the history and the
// clipboard. Outcomes are reported only through log lines.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/tray/tray_icon.h"
#include "tray/tray.h"

namespace vumo::tray {

// The newest dictation in the history (never an imported file).
struct LastTranscript {
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
};

class TrayActionPorts {
 public:
  virtual ~TrayActionPorts() = default;

  // Ends the application with this exit code.
  virtual void quit(int exit_code) = 0;
  virtual void show_main_window() = 0;
  // Cancels the recording or transcription that runs, and resets the icon.
  virtual void cancel_current_operation() = 0;

  virtual bool model_loaded() = 0;
  virtual bool file_transcription_active() = 0;
  // Asks the engine to unload its model; does not wait for the answer.
  virtual void unload_model() = 0;

  virtual bool update_checks_enabled() = 0;
  virtual bool update_checks_locked() = 0;
  // A named event with a JSON payload to the web views; failures are dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  virtual std::string selected_model() = 0;
  // Makes the model the selected one and loads it; blocks until it loaded or
  // failed; a failed load raises its own notice.
  virtual std::expected<void, std::string> set_active_model(const std::string& model_id) = 0;
  // Runs `task` on a new detached thread.
  virtual void start_thread(std::function<void()> task) = 0;

  // Stores the setting `selected_language` (read, change, write).
  virtual std::expected<void, std::string> store_selected_language(const std::string& code) = 0;

  // The newest completed dictation, none when there is none, or the error.
  virtual std::expected<std::optional<LastTranscript>, std::string> latest_completed_entry() = 0;
  virtual std::expected<void, std::string> write_clipboard(const std::string& text) = 0;
};

// Sent to the web views when the user chooses the tray's notice line: the
// main window opens its notices.
inline constexpr std::string_view kShowNoticesEvent = "show-notices";

class TrayActions {
 public:
  TrayActions(Tray& tray, TrayActionPorts& ports) : tray_(tray), ports_(ports) {}

  // Main thread, once per chosen item.
  void handle_tray_menu_event(std::string_view id);
  // Main thread: a left click's release or a left double click shows the
  // main window.
  void handle_tray_icon_event(const shell::tray::IconEvent& event);
  // The listeners on "model-state-changed", "model-download-complete" and
  // "model-deleted": the payload is not read.
  void on_model_event() { tray_.sync_tray(); }

  void switch_model_from_tray(const std::string& model_id);
  std::expected<void, std::string> switch_language_from_tray(const std::string& code);
  void copy_last_transcript_to_clipboard();

 private:
  void unload_model();
  void check_updates();

  Tray& tray_;
  TrayActionPorts& ports_;
};

}  // namespace vumo::tray
