/*
 * Holds the tray's translated strings to two sources read from disk: the translation data file,
 * which a small parser here reads again, and the translation.json files the window uses. The first
 * test flattens each looked-up TrayStrings with fields_of and compares it with the data file's
 * row, text by text. The second checks which row a language tag ends up at. The last two take a
 * notice code through notice_title and compare the result with the window's text, using
 * kWindowTitles to get from the code to its JSON key.
 */
#include "tray_i18n/tray_strings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vumo {
namespace {

// The data file, read independently of the generator: key -> texts in order.
std::vector<std::pair<std::string, std::vector<std::string>>> read_data_file() {
  // A file that cannot be opened gives no lines and so an empty result; the row count asserted in
  // the first test then reports it.
  std::ifstream in(VUMO_TRAY_TRANSLATIONS);
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // A header opens a new row with no texts yet. For "[de]" the bracket is found at 3, so
      // substr(1, 2) gives "de".
      rows.emplace_back(line.substr(1, line.find(']') - 1), std::vector<std::string>{});
    } else {
      // Only the part after the first tab is kept, so the texts are matched by position and not by
      // the name before the tab. A line without a tab is kept whole, because npos + 1 wraps to 0.
      // A header must come before the first text line, as back() needs a row to add to.
      rows.back().second.push_back(line.substr(line.find('\t') + 1));
    }
  }
  return rows;
}

// Lists the texts in the order of the data file's lines, which is alphabetical by field name. A
// new field has to be put in at its own place here: left out or misplaced, it makes the comparison
// of whole rows fail for the languages.
std::vector<std::string> fields_of(const TrayStrings& s) {
  return {s.auto_language, s.cancel, s.check_updates, s.copy_last_transcript, s.dictation_not_saved,
          s.file_post_process_failed, s.file_transcription_failed, s.history_not_saved, s.history_repaired,
          s.history_reset, s.language, s.mic_permission_denied, s.microphone_silent, s.model,
          s.model_load_failed, s.no_microphone, s.no_model_selected, s.other_languages, s.paste_failed,
          s.paste_focus_moved, s.paste_incomplete, s.paste_keyboard_grabbed, s.paste_keys_held,
          s.paste_not_submitted, s.paste_not_taken, s.paste_not_taken_in_history, s.post_process_failed,
          s.quit, s.recording_failed, s.recording_interrupted, s.recording_not_deleted, s.recording_not_saved,
          s.settings, s.settings_repaired, s.settings_reset, s.shortcut_unavailable, s.transcription_failed,
          s.typing_before_end_may_not_have_arrived, s.typing_cancelled, s.typing_focus_moved,
          s.typing_layout_changed, s.typing_may_not_have_arrived, s.typing_spare_keys_run_out,
          s.typing_stopped_by_click, s.typing_stopped_by_key, s.typing_stopped_by_quit, s.typing_window_closed,
          s.typing_window_silent, s.unload_model};
}

TEST(TrayStrings, EveryInterfaceLanguageHasItsRowFromTheDataFile) {
  const auto rows = read_data_file();
  // An assertion and not an expectation, because the loop below uses the row number to index the
  // keys. The count is written out, so adding a language means changing it here as well.
  ASSERT_EQ(rows.size(), 26u);

  std::vector<std::string> locales;
  // Only folders count as languages; a loose file beside them is passed over.
  for (const auto& entry : std::filesystem::directory_iterator(VUMO_UI_LOCALES)) {
    if (entry.is_directory()) locales.push_back(entry.path().filename().string());
  }
  std::vector<std::string> keys(tray_language_keys().begin(), tray_language_keys().end());
  // A sorted copy is needed because directory iteration has no fixed order, while keys itself must
  // stay in table order for the comparison of keys[i] with row i below.
  std::vector<std::string> sorted_keys = keys;
  std::sort(locales.begin(), locales.end());
  std::sort(sorted_keys.begin(), sorted_keys.end());
  EXPECT_EQ(sorted_keys, locales);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [key, texts] = rows[i];
    EXPECT_EQ(keys[i], key);
    // Stops at a row with a missing or extra line, since every text after it would be shifted and
    // the next comparison would only show noise.
    ASSERT_EQ(texts.size(), 49u) << key;
    // Goes through the public lookup by key, so this covers finding the row as well as copying
    // each text into the right field.
    EXPECT_EQ(fields_of(tray_strings_for(key)), texts) << key;
    for (const auto& text : texts) EXPECT_FALSE(text.empty()) << key;
    // Japanese labels end in the single ellipsis character, the other languages' in three plain
    // dots.
    const bool japanese = key == "ja";
    for (const std::string& label : {tray_strings_for(key).check_updates, tray_strings_for(key).settings}) {
      EXPECT_TRUE(label.ends_with(japanese ? "\xE2\x80\xA6" : "...")) << key << ": " << label;
    }
  }

  // The loop only proves that the table equals the data file. These literals pin a few of the
  // texts themselves, so a wrong edit to the data file shows up too.
  const TrayStrings en = tray_strings_for("en");
  EXPECT_EQ(en.auto_language, "Auto");
  EXPECT_EQ(en.check_updates, "Check for Updates...");
  EXPECT_EQ(en.file_post_process_failed, "Transcribed Without Post-Processing");
  EXPECT_EQ(en.unload_model, "Unload Model");
  EXPECT_EQ(tray_strings_for("zh-TW").quit, "\xE7\xB5\x90\xE6\x9D\x9F");  // 結束
}

TEST(TrayStrings, TagsFindTheirRow) {
  struct Case {
    std::optional<std::string> tag;
    const char* key;
  };
  // The cases set out the matching rules. Letter case and underscore against hyphen make no
  // difference, and a region without a row of its own falls back to the language, as "de-AT" does
  // to "de". For Chinese a script outranks the region: "zh-TW" gives "zh-TW", but "zh-Hans-TW"
  // gives "zh". "yue" goes to "zh-TW" unless Hans is named. No tag, or a language without a row
  // such as "nb-NO", gives English.
  const Case cases[] = {
      {std::nullopt, "en"}, {"en", "en"},       {"EN", "en"},         {"en-US", "en"},     {"en_GB", "en"},
      {"zh-TW", "zh-TW"},   {"zh_tw", "zh-TW"}, {"ZH-TW", "zh-TW"},   {"zh-HK", "zh-TW"},  {"zh-MO", "zh-TW"},
      {"zh-Hant", "zh-TW"}, {"zh-Hant-HK", "zh-TW"}, {"yue", "zh-TW"}, {"yue-HK", "zh-TW"}, {"yue-CN", "zh-TW"},
      {"zh", "zh"},         {"zh-CN", "zh"},    {"zh-SG", "zh"},      {"zh-Hans", "zh"},   {"zh-Hans-HK", "zh"},
      {"zh-Hans-TW", "zh"}, {"yue-Hans", "zh"}, {"pt-BR", "pt"},      {"pt_br", "pt"},     {"de-AT", "de"},
      {"DE_at", "de"},      {"sv-SE", "sv"},    {"nb-NO", "en"},      {"no", "en"},        {"iw", "en"},
      {"fil", "en"},        {"cmn-Hant-TW", "en"}, {"", "en"},
  };
  for (const auto& c : cases) {
    // Compares whole rows, with the expected one looked up by its exact key, so the case list
    // holds no translated text.
    EXPECT_EQ(tray_strings_for(c.tag), tray_strings_for(std::string(c.key))) << c.tag.value_or("(none)");
  }
  // Without these two checks, the loop above would also pass if every lookup returned the same
  // row.
  EXPECT_NE(tray_strings_for("de"), tray_strings_for("en"));
  EXPECT_NE(tray_strings_for("zh"), tray_strings_for("zh-TW"));
}

// Each notice code with the key of its title in the window's texts.
const std::pair<notices::NoticeCode, const char*> kWindowTitles[] = {
    {notices::NoticeCode::TranscriptionFailed, "transcriptionFailedTitle"},
    {notices::NoticeCode::PasteFailed, "pasteFailedTitle"},
    {notices::NoticeCode::NoMicrophone, "noInputDeviceTitle"},
    {notices::NoticeCode::MicrophoneSilent, "microphoneSilentTitle"},
    {notices::NoticeCode::MicPermissionDenied, "micPermissionDeniedTitle"},
    {notices::NoticeCode::RecordingFailed, "recordingFailedTitle"},
    {notices::NoticeCode::ModelLoadFailed, "modelLoadFailedTitle"},
    {notices::NoticeCode::NoModelSelected, "noModelSelectedTitle"},
    {notices::NoticeCode::PostProcessFailed, "postProcessFailedTitle"},
    {notices::NoticeCode::FileTranscriptionFailed, "fileTranscriptionFailedTitle"},
    {notices::NoticeCode::FilePostProcessFailed, "filePostProcessFailedTitle"},
    {notices::NoticeCode::RecordingNotSaved, "recordingNotSavedTitle"},
    {notices::NoticeCode::HistoryNotSaved, "historyNotSavedTitle"},
    {notices::NoticeCode::HistoryReset, "historyResetTitle"},
    {notices::NoticeCode::SettingsReset, "settingsResetTitle"},
    {notices::NoticeCode::DictationNotSaved, "dictationNotSavedTitle"},
    {notices::NoticeCode::SettingsRepaired, "settingsRepairedTitle"},
    {notices::NoticeCode::PasteKeysHeld, "pasteKeysHeldTitle"},
    {notices::NoticeCode::PasteFocusMoved, "pasteFocusMovedTitle"},
    {notices::NoticeCode::RecordingInterrupted, "recordingInterruptedTitle"},
    {notices::NoticeCode::ShortcutUnavailable, "shortcutUnavailableTitle"},
    {notices::NoticeCode::HistoryRepaired, "historyRepairedTitle"},
    {notices::NoticeCode::RecordingNotDeleted, "recordingNotDeletedTitle"},
    {notices::NoticeCode::PasteNotSubmitted, "pasteNotSubmittedTitle"},
    {notices::NoticeCode::PasteIncomplete, "pasteIncompleteTitle"},
    {notices::NoticeCode::PasteKeyboardGrabbed, "pasteKeyboardGrabbedTitle"},
    {notices::NoticeCode::PasteNotTaken, "pasteNotTakenTitle"},
    {notices::NoticeCode::PasteNotTakenInHistory, "pasteNotTakenInHistoryTitle"},
    {notices::NoticeCode::MicrophoneOpenFailed, "recordingFailedTitle"},
    {notices::NoticeCode::TypingCancelled, "typingCancelledTitle"},
    {notices::NoticeCode::TypingFocusMoved, "typingFocusMovedTitle"},
    {notices::NoticeCode::TypingWindowClosed, "typingWindowClosedTitle"},
    {notices::NoticeCode::TypingStoppedByClick, "typingStoppedByClickTitle"},
    {notices::NoticeCode::TypingWindowClosedWholeText, "typingWindowClosedTitle"},
    {notices::NoticeCode::TypingWindowSilent, "typingWindowSilentTitle"},
    {notices::NoticeCode::TypingSpareKeysRunOut, "typingSpareKeysRunOutTitle"},
    {notices::NoticeCode::TypingStoppedByKey, "typingStoppedByKeyTitle"},
    {notices::NoticeCode::TypingLayoutChanged, "typingLayoutChangedTitle"},
    {notices::NoticeCode::TypingMayNotHaveArrived, "typingMayNotHaveArrivedTitle"},
    {notices::NoticeCode::TypingStoppedByQuit, "typingStoppedByQuitTitle"},
    {notices::NoticeCode::TypingBeforeEndMayNotHaveArrived, "typingBeforeEndMayNotHaveArrivedTitle"},
};

// Every notice code has a title of its own in the tray.
TEST(TrayStrings, EveryNoticeCodeHasTheWindowsTitle) {
  using notices::NoticeCode;
  // Bound by reference so that it stays an array; a plain auto copy would decay to a pointer and
  // std::size would not compile.
  const auto& window_titles = kWindowTitles;
  // The table names every code, in order.
  for (std::size_t i = 0; i < std::size(window_titles); ++i)
    ASSERT_EQ(static_cast<std::size_t>(window_titles[i].first), i);
  // The table holds codes 0 to 40, so 41 must be unknown to notice_code_name. A code added to the
  // enum and given a name, but no entry in the table, fails here.
  EXPECT_THROW((void)notices::notice_code_name(static_cast<NoticeCode>(std::size(window_titles))),
               std::out_of_range);

  // In English the tray's titles are the window's; no code but the first
  // falls back to the first's title in any language.
  std::ifstream in(std::filesystem::path(VUMO_UI_LOCALES) / "en" / "translation.json");
  // A missing file, broken JSON or an absent "errors" object throws, which gtest reports as a
  // failure of this test.
  const auto english = nlohmann::json::parse(in).at("errors");
  for (const auto& [code, title_key] : window_titles) {
    // Two codes may share one title: MicrophoneOpenFailed is expected to read like
    // RecordingFailed, and TypingWindowClosedWholeText like TypingWindowClosed.
    EXPECT_EQ(notice_title(tray_strings_for("en"), code), english.at(title_key).get<std::string>())
        << notices::notice_code_name(code);
  }
  for (std::string_view key : tray_language_keys()) {
    const TrayStrings s = tray_strings_for(std::string(key));
    for (const auto& [code, title_key] : window_titles) {
      // This code's title is transcription_failed itself, so the check below could not hold for
      // it.
      if (code == NoticeCode::TranscriptionFailed) continue;
      EXPECT_NE(notice_title(s, code), s.transcription_failed) << key << ": " << notices::notice_code_name(code);
    }
  }
}

// A notice has the same title in the tray as in the window and on the
// overlay, in every language.
TEST(TrayStrings, NoticeTitlesAreTheWindowsInEveryLanguage) {
  for (std::string_view key : tray_language_keys()) {
    // The language key doubles as the folder name and so must be spelled exactly like it, which
    // the first test checks. A title missing from one language makes at() throw and ends the test
    // there, leaving the later languages unchecked.
    std::ifstream in(std::filesystem::path(VUMO_UI_LOCALES) / std::string(key) / "translation.json");
    const auto window = nlohmann::json::parse(in).at("errors");
    const TrayStrings s = tray_strings_for(std::string(key));
    for (const auto& [code, title_key] : kWindowTitles)
      EXPECT_EQ(notice_title(s, code), window.at(title_key).get<std::string>()) << key << ": " << title_key;
  }
}

}  // namespace
}  // namespace vumo
