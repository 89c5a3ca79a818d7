// The tray's fixed texts (menu labels and notice titles) in the 26 interface
// languages.
//
//   TrayStrings s = tray_strings_for(settings.app_language);   // "de-AT" -> German
//   item.label = s.quit;
//
// The table is built on first use under a one-time guard and only read
// afterwards; every lookup returns an independent copy of a row.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "notices/notices.h"

namespace vumo {

// One row of the table; fields in alphabetical order.
struct TrayStrings {
  std::string auto_language;
  std::string cancel;
  std::string check_updates;
  std::string copy_last_transcript;
  std::string dictation_not_saved;
  std::string file_post_process_failed;
  std::string file_transcription_failed;
  std::string history_not_saved;
  std::string history_repaired;
  std::string history_reset;
  std::string language;
  std::string mic_permission_denied;
  std::string microphone_silent;
  std::string model;
  std::string model_load_failed;
  std::string no_microphone;
  std::string no_model_selected;
  std::string other_languages;
  std::string paste_failed;
  std::string paste_focus_moved;
  std::string paste_incomplete;
  std::string paste_keyboard_grabbed;
  std::string paste_keys_held;
  std::string paste_not_submitted;
  std::string paste_not_taken;
  std::string paste_not_taken_in_history;
  std::string post_process_failed;
  std::string quit;
  std::string recording_failed;
  std::string recording_interrupted;
  std::string recording_not_deleted;
  std::string recording_not_saved;
  std::string settings;
  std::string settings_repaired;
  std::string settings_reset;
  std::string shortcut_unavailable;
  std::string transcription_failed;
  std::string typing_before_end_may_not_have_arrived;
  std::string typing_cancelled;
  std::string typing_focus_moved;
  std::string typing_layout_changed;
  std::string typing_may_not_have_arrived;
  std::string typing_spare_keys_run_out;
  std::string typing_stopped_by_click;
  std::string typing_stopped_by_key;
  std::string typing_stopped_by_quit;
  std::string typing_window_closed;
  std::string typing_window_silent;
  std::string unload_model;
  bool operator==(const TrayStrings&) const = default;
};

// The row for an interface language tag: an exact key (ASCII letters compared
// without case, after lower-casing and "_" -> "-"), else the Chinese script
// rule ("zh" or "zh-TW"), else the primary subtag, else English. An absent
// tag means English.
TrayStrings tray_strings_for(std::optional<std::string> language);

// The title of the notice line for a notice code.
const std::string& notice_title(const TrayStrings& strings, notices::NoticeCode code);

// The table's language keys, "ar" to "zh-TW".
std::span<const std::string_view> tray_language_keys();

}  // namespace vumo
