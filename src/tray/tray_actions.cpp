/*
 * Turns tray menu choices and icon clicks into calls on the application's ports. The menu handler
 * picks an action by item id: fixed ids are compared whole, while model and language items carry
 * their value after a prefix, and an unknown id does nothing. Actions that change the model or
 * language end by asking the tray to sync, so that the menu follows the new setting. Nothing is
 * returned to the user from here; refusals and errors mostly end as log lines.
 */
#include "tray/tray_actions.h"

#include "base/json/value.h"
#include "base/log/log.h"
#include "tray/tray_menu.h"

namespace vumo::tray {
namespace {

constexpr std::string_view kAppTarget = "vumo_app_lib";
constexpr std::string_view kTrayTarget = "vumo_app_lib::tray";

// Unicode white space, as trimming treats it.
bool is_space_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    length = 1;
    return true;
  }
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto space : kMultiByte) {
    if (text.substr(i, space.size()) == space) {
      length = space.size();
      return true;
    }
  }
  return false;
}

bool blank(std::string_view text) {
  // The step is the length of the space just matched, which is at least 1, so the loop moves on.
  // Empty text counts as blank.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    if (!is_space_at(text, i, length)) return false;
    i += length;
  }
  return true;
}

}  // namespace

void TrayActions::handle_tray_menu_event(std::string_view id) {
  if (id == "quit") {
    ports_.quit(0);
  } else if (id == "notice") {
    // The notice line names only the title: the main window opens its
    // notices, where each says what happened and where the text is.
    ports_.show_main_window();
    ports_.emit(kShowNoticesEvent, "null");
  } else if (id == "settings") {
    ports_.show_main_window();
  } else if (id == "cancel") {
    ports_.cancel_current_operation();
  } else if (id == "unload_model") {
    unload_model();
  } else if (id == "check_updates") {
    check_updates();
  } else if (id == "copy_last_transcript") {
    copy_last_transcript_to_clipboard();
  } else if (id.starts_with(kModelSelectPrefix)) {
    std::string model_id(id.substr(kModelSelectPrefix.size()));
    // Choosing the model that is already selected does nothing, so it is not loaded again.
    if (model_id == ports_.selected_model()) return;
    // Setting a model blocks until it has loaded, which would hold up the main thread. The task
    // owns a copy of the id, because `id` is only a view, but it keeps `this`, so the actions must
    // outlive the thread.
    ports_.start_thread([this, model_id] { switch_model_from_tray(model_id); });
  } else if (id.starts_with(kLanguageSelectPrefix)) {
    std::string code(id.substr(kLanguageSelectPrefix.size()));
    if (auto switched = switch_language_from_tray(code); switched) {
      log::info(kAppTarget, "Language switched to {} via tray.", code);
      // The switch has already asked for a sync; this request also drops the applied menu, so the
      // menu is rebuilt even if its snapshot compares equal.
      tray_.force_tray_rebuild();
    } else {
      log::error(kAppTarget, "Failed to switch language via tray: {}", switched.error());
    }
  }
}

void TrayActions::handle_tray_icon_event(const shell::tray::IconEvent& event) {
  using E = shell::tray::IconEvent;
  // Only the release counts, so the press and release of one click do not both show the window.
  const bool left_release =
      event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::ButtonState::Up;
  const bool left_double = event.kind == E::Kind::DoubleClick && event.button == E::Button::Left;
  if (left_release || left_double) ports_.show_main_window();
}

void TrayActions::unload_model() {
  if (!ports_.model_loaded()) {
    log::warn(kAppTarget, "No model is currently loaded.");
    return;
  }
  if (ports_.file_transcription_active()) {
    log::warn(kAppTarget, "The model can't change while a file is transcribing");
    return;
  }
  ports_.unload_model();
  log::info(kAppTarget, "Model unloaded via tray.");
}

void TrayActions::check_updates() {
  // Both refusals are silent, unlike those of unload_model(), which log a warning.
  if (!ports_.update_checks_enabled()) return;
  if (ports_.update_checks_locked()) return;
  ports_.show_main_window();
  ports_.emit("check-for-updates", "null");
}

void TrayActions::switch_model_from_tray(const std::string& model_id) {
  if (auto switched = ports_.set_active_model(model_id); switched) {
    log::info(kAppTarget, "Model switched to {} via tray.", model_id);
  } else {
    log::error(kAppTarget, "Failed to switch model via tray: {}", switched.error());
  }
  // Runs after a failure too, so the tray shows whatever selection the attempt left behind.
  tray_.sync_tray();
}

std::expected<void, std::string> TrayActions::switch_language_from_tray(const std::string& code) {
  // Storing comes first: on failure neither the tray nor the web views are told of a language that
  // was not saved, and the caller logs the error.
  if (auto stored = ports_.store_selected_language(code); !stored) return stored;
  tray_.sync_tray();
  const json::Value payload = {{"setting", "selected_language"}, {"value", code}};
  ports_.emit("settings-changed", json::write(payload));
  return {};
}

void TrayActions::copy_last_transcript_to_clipboard() {
  auto entry = ports_.latest_completed_entry();
  if (!entry) {
    log::error(kTrayTarget, "Failed to fetch last completed transcription entry: {}", entry.error());
    return;
  }
  // Two layers are unwrapped: the outer one holds a failed lookup, an error, and the inner one an
  // empty history, only a warning.
  if (!*entry) {
    log::warn(kTrayTarget, "No completed transcription history entries available for tray copy.");
    return;
  }
  // The post-processed text wins whenever it is present, even if blank, in which case nothing is
  // copied.
  const std::string& text = (*entry)->post_processed_text ? *(*entry)->post_processed_text : (*entry)->transcription_text;
  // Writing blank text would replace what the clipboard holds with nothing useful.
  if (blank(text)) {
    log::warn(kTrayTarget, "Last completed transcription is empty; skipping tray copy.");
    return;
  }
  if (auto written = ports_.write_clipboard(text); !written) {
    log::error(kTrayTarget, "Failed to copy last transcript to clipboard: {}", written.error());
    return;
  }
  log::info(kTrayTarget, "Copied last transcript to clipboard via tray.");
}

}  // namespace vumo::tray
