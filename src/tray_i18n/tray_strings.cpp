/*
 * Turns the generated-style rows of fixed texts into TrayStrings values and finds the right one
 * for a language tag or a notice code. The rows are copied once into a map by language key, which
 * is then only read. A lookup folds the tag and tries ever broader keys until it ends at English,
 * so it gives a full set of texts for any tag. The notice titles are picked from a set the caller
 * already holds.
 */
#include "tray_i18n/tray_strings.h"

#include <array>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "system_languages/locale_script.h"
#include "tray_i18n/tray_strings_rows.h"

namespace vumo {
namespace {

using tray_i18n_rows::kRowCount;
using tray_i18n_rows::kRows;

// Fills the struct by position: t[0] is auto_language, t[27] is quit and t[48] is unload_model.
// The order of the texts in a row must therefore equal the field order of TrayStrings. As all
// fields are strings, a swapped pair or a missing last text still compiles and only shows as a
// wrong or empty label. A new field needs its index here and its text in every row.
TrayStrings make_row(const tray_i18n_rows::TrayRow& row) {
  const auto& t = row.texts;
  return TrayStrings{
      std::string(t[0]), std::string(t[1]), std::string(t[2]), std::string(t[3]), std::string(t[4]),
      std::string(t[5]), std::string(t[6]), std::string(t[7]), std::string(t[8]), std::string(t[9]),
      std::string(t[10]), std::string(t[11]), std::string(t[12]), std::string(t[13]), std::string(t[14]),
      std::string(t[15]), std::string(t[16]), std::string(t[17]), std::string(t[18]), std::string(t[19]),
      std::string(t[20]), std::string(t[21]), std::string(t[22]), std::string(t[23]), std::string(t[24]),
      std::string(t[25]), std::string(t[26]), std::string(t[27]), std::string(t[28]), std::string(t[29]),
      std::string(t[30]), std::string(t[31]), std::string(t[32]), std::string(t[33]), std::string(t[34]),
      std::string(t[35]), std::string(t[36]), std::string(t[37]), std::string(t[38]), std::string(t[39]),
      std::string(t[40]), std::string(t[41]), std::string(t[42]), std::string(t[43]), std::string(t[44]),
      std::string(t[45]), std::string(t[46]), std::string(t[47]), std::string(t[48]),
  };
}

using Table = std::unordered_map<std::string_view, TrayStrings>;

Table build_tray_translations() {
  Table table;
  // The map keys are views of the row keys, not copies, so the rows must outlive the table. If a
  // key occurred twice, emplace would keep the first row.
  for (const auto& row : kRows) table.emplace(row.key, make_row(row));
  return table;
}

const Table& tray_translations() {
  static const Table table = build_tray_translations();
  return table;
}

// Folds only A to Z and leaves other bytes as they are, so the result does not depend on the
// process locale. The length check comes first and keeps b[i] in range.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

TrayStrings tray_strings_for(std::optional<std::string> language) {
  const Table& table = tray_translations();
  const std::string tag = fold_locale_tag(language.value_or("en"));

  // Compares row by row because the map is case-sensitive: the folded tag "zh-tw" would not find
  // the key "zh-TW". at() cannot throw here, since the table was filled from these same rows.
  for (const auto& row : kRows) {
    if (equals_ascii_case_insensitive(row.key, tag)) return table.at(row.key);
  }

  std::string_view key;
  // A tag without a Chinese script gives no value and is treated as AsTranscribed, which leads to
  // the primary subtag. Both traditional scripts share the "zh-TW" row. The keys set here must be
  // spelled exactly as in the rows, because the map lookup below does not fold case.
  switch (chinese_script_for_locale(tag).value_or(ChineseScript::AsTranscribed)) {
    case ChineseScript::TraditionalTw:
    case ChineseScript::TraditionalHk:
      key = "zh-TW";
      break;
    case ChineseScript::Simplified:
      key = "zh";
      break;
    case ChineseScript::AsTranscribed:
      // "de-at" gives "de". A tag without "-" makes find return npos, and substr then takes the
      // whole tag. The view points into tag, which lives until the function returns.
      key = std::string_view(tag).substr(0, tag.find('-'));
      break;
  }
  if (auto it = table.find(key); it != table.end()) return it->second;
  // The built-in table always holds English.
  return table.at("en");
}

// Returns a reference into s, so s must outlive the result; a temporary TrayStrings would leave it
// dangling. The switch has no default on purpose of the check described at its end, and adding one
// would silence it. Codes may share a title where the short line need not tell them apart.
const std::string& notice_title(const TrayStrings& s, notices::NoticeCode code) {
  using notices::NoticeCode;
  switch (code) {
    case NoticeCode::TranscriptionFailed: return s.transcription_failed;
    case NoticeCode::PasteFailed: return s.paste_failed;
    case NoticeCode::NoMicrophone: return s.no_microphone;
    case NoticeCode::MicrophoneSilent: return s.microphone_silent;
    case NoticeCode::MicPermissionDenied: return s.mic_permission_denied;
    case NoticeCode::RecordingFailed: return s.recording_failed;
    case NoticeCode::ModelLoadFailed: return s.model_load_failed;
    case NoticeCode::NoModelSelected: return s.no_model_selected;
    case NoticeCode::PostProcessFailed: return s.post_process_failed;
    case NoticeCode::FileTranscriptionFailed: return s.file_transcription_failed;
    case NoticeCode::FilePostProcessFailed: return s.file_post_process_failed;
    case NoticeCode::RecordingNotSaved: return s.recording_not_saved;
    case NoticeCode::HistoryNotSaved: return s.history_not_saved;
    case NoticeCode::HistoryReset: return s.history_reset;
    case NoticeCode::SettingsReset: return s.settings_reset;
    case NoticeCode::DictationNotSaved: return s.dictation_not_saved;
    case NoticeCode::SettingsRepaired: return s.settings_repaired;
    case NoticeCode::PasteKeysHeld: return s.paste_keys_held;
    case NoticeCode::PasteFocusMoved: return s.paste_focus_moved;
    case NoticeCode::RecordingInterrupted: return s.recording_interrupted;
    case NoticeCode::ShortcutUnavailable: return s.shortcut_unavailable;
    case NoticeCode::HistoryRepaired: return s.history_repaired;
    case NoticeCode::RecordingNotDeleted: return s.recording_not_deleted;
    case NoticeCode::PasteNotSubmitted: return s.paste_not_submitted;
    case NoticeCode::PasteIncomplete: return s.paste_incomplete;
    case NoticeCode::PasteKeyboardGrabbed: return s.paste_keyboard_grabbed;
    case NoticeCode::PasteNotTaken: return s.paste_not_taken;
    case NoticeCode::PasteNotTakenInHistory: return s.paste_not_taken_in_history;
    // The recording failed to start: the title says so, the window says why.
    case NoticeCode::MicrophoneOpenFailed: return s.recording_failed;
    case NoticeCode::TypingCancelled: return s.typing_cancelled;
    case NoticeCode::TypingFocusMoved: return s.typing_focus_moved;
    case NoticeCode::TypingWindowClosed: return s.typing_window_closed;
    case NoticeCode::TypingStoppedByClick: return s.typing_stopped_by_click;
    // The window closed either way; the window's text says where the text is.
    case NoticeCode::TypingWindowClosedWholeText: return s.typing_window_closed;
    case NoticeCode::TypingWindowSilent: return s.typing_window_silent;
    case NoticeCode::TypingSpareKeysRunOut: return s.typing_spare_keys_run_out;
    case NoticeCode::TypingStoppedByKey: return s.typing_stopped_by_key;
    case NoticeCode::TypingLayoutChanged: return s.typing_layout_changed;
    case NoticeCode::TypingMayNotHaveArrived: return s.typing_may_not_have_arrived;
    case NoticeCode::TypingStoppedByQuit: return s.typing_stopped_by_quit;
    case NoticeCode::TypingBeforeEndMayNotHaveArrived: return s.typing_before_end_may_not_have_arrived;
  }
  // Only a value outside the enumeration comes here; every code has its
  // case above (a missing one does not compile).
  return s.transcription_failed;
}

// Gives the keys in row order, as views of the row data. The array is static, so the returned span
// stays valid after the call, and the lambda fills it only on the first one.
std::span<const std::string_view> tray_language_keys() {
  static const std::array<std::string_view, kRowCount> keys = [] {
    std::array<std::string_view, kRowCount> out;
    for (std::size_t i = 0; i < kRowCount; ++i) out[i] = kRows[i].key;
    return out;
  }();
  return keys;
}

}  // namespace vumo
