#include "tray_i18n/tray_strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vumo {
namespace {

// The data file, read independently of the generator: key -> texts in order.
std::vector<std::pair<std::string, std::vector<std::string>>> read_data_file() {
  std::ifstream in(VUMO_TRAY_TRANSLATIONS);
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      rows.emplace_back(line.substr(1, line.find(']') - 1), std::vector<std::string>{});
    } else {
      rows.back().second.push_back(line.substr(line.find('\t') + 1));
    }
  }
  return rows;
}

std::vector<std::string> fields_of(const TrayStrings& s) {
  return {s.auto_language,    s.cancel,           s.check_updates,        s.copy_last_transcript,
          s.dictation_not_saved, s.file_post_process_failed, s.file_transcription_failed, s.history_not_saved, s.history_reset,
          s.language,         s.mic_permission_denied, s.microphone_silent, s.model,
          s.model_load_failed, s.no_microphone,   s.no_model_selected,    s.other_languages,
          s.paste_failed,     s.post_process_failed, s.quit,              s.recording_failed,
          s.recording_not_saved, s.settings,      s.settings_repaired, s.settings_reset,       s.transcription_failed,
          s.unload_model};
}

TEST(TrayStrings, EveryInterfaceLanguageHasItsRowFromTheDataFile) {
  const auto rows = read_data_file();
  ASSERT_EQ(rows.size(), 26u);

  std::vector<std::string> locales;
  for (const auto& entry : std::filesystem::directory_iterator(VUMO_UI_LOCALES)) {
    if (entry.is_directory()) locales.push_back(entry.path().filename().string());
  }
  std::vector<std::string> keys(tray_language_keys().begin(), tray_language_keys().end());
  std::vector<std::string> sorted_keys = keys;
  std::sort(locales.begin(), locales.end());
  std::sort(sorted_keys.begin(), sorted_keys.end());
  EXPECT_EQ(sorted_keys, locales);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [key, texts] = rows[i];
    EXPECT_EQ(keys[i], key);
    ASSERT_EQ(texts.size(), 27u) << key;
    EXPECT_EQ(fields_of(tray_strings_for(key)), texts) << key;
    for (const auto& text : texts) EXPECT_FALSE(text.empty()) << key;
    const bool japanese = key == "ja";
    for (const std::string& label : {tray_strings_for(key).check_updates, tray_strings_for(key).settings}) {
      EXPECT_TRUE(label.ends_with(japanese ? "\xE2\x80\xA6" : "...")) << key << ": " << label;
    }
  }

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
    EXPECT_EQ(tray_strings_for(c.tag), tray_strings_for(std::string(c.key))) << c.tag.value_or("(none)");
  }
  EXPECT_NE(tray_strings_for("de"), tray_strings_for("en"));
  EXPECT_NE(tray_strings_for("zh"), tray_strings_for("zh-TW"));
}

TEST(TrayStrings, NoticeTitlesFollowTheirCodes) {
  using notices::NoticeCode;
  for (const char* language : {"en", "de", "ja"}) {
    const TrayStrings s = tray_strings_for(language);
    const std::pair<NoticeCode, const std::string*> expected[] = {
        {NoticeCode::TranscriptionFailed, &s.transcription_failed},
        {NoticeCode::PasteFailed, &s.paste_failed},
        {NoticeCode::NoMicrophone, &s.no_microphone},
        {NoticeCode::MicrophoneSilent, &s.microphone_silent},
        {NoticeCode::MicPermissionDenied, &s.mic_permission_denied},
        {NoticeCode::RecordingFailed, &s.recording_failed},
        {NoticeCode::ModelLoadFailed, &s.model_load_failed},
        {NoticeCode::NoModelSelected, &s.no_model_selected},
        {NoticeCode::PostProcessFailed, &s.post_process_failed},
        {NoticeCode::FileTranscriptionFailed, &s.file_transcription_failed},
        {NoticeCode::FilePostProcessFailed, &s.file_post_process_failed},
        {NoticeCode::RecordingNotSaved, &s.recording_not_saved},
        {NoticeCode::HistoryNotSaved, &s.history_not_saved},
        {NoticeCode::HistoryReset, &s.history_reset},
        {NoticeCode::SettingsReset, &s.settings_reset},
        {NoticeCode::DictationNotSaved, &s.dictation_not_saved},
        {NoticeCode::SettingsRepaired, &s.settings_repaired},
    };
    for (const auto& [code, field] : expected) EXPECT_EQ(&notice_title(s, code), field) << language;
  }
}

}  // namespace
}  // namespace vumo
