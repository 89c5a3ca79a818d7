/*
 * Covers the code helpers with tables of tags, the generated ISO 639 table with a few fixed rows,
 * and the reading of the system languages with a fake system. The two log tests go through the
 * process-wide cell instead, so each sets the environment before the cell is first read.
 */
#include "system_languages/system_languages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/system/fake_system_values.h"
#include "system_languages/iso639_table.h"

namespace vumo::languages {
namespace {

TEST(CanonicalLanguageCode, TakesThePrimarySubtagAndAliases) {
  struct Case { const char* tag; const char* code; };
  // "NO" stays as it is because aliases match by exact case, and "-x" has nothing before its first
  // separator, so its code is empty.
  const Case cases[] = {
      {"pt_BR", "pt"}, {"zh-Hant-TW", "zh"}, {"no", "nb"}, {"NO", "NO"}, {"", ""},
      {"tl-PH", "fil"}, {"iw", "he"}, {"jw", "jv"}, {"en", "en"}, {"-x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_language_code(c.tag), c.code) << c.tag;
}

TEST(NormalizeLanguageCode, LowerCasesThenCanonicalises) {
  struct Case { const char* tag; const char* code; };
  // "NO-no" needs both steps: it becomes "no-no", its primary subtag is "no", and the alias makes
  // that "nb".
  const Case cases[] = {
      {"NO-no", "nb"}, {"IW", "he"}, {"Fil-PH", "fil"}, {"EN_us", "en"}, {"", ""}, {"Zh-Hans", "zh"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_language_code(c.tag), c.code) << c.tag;
}

TEST(LanguageDisplayName, UsesOverridesThenTheIsoTable) {
  struct Case { const char* code; const char* name; };
  // The pairs "el" and "ell", "pa" and "pan", "ht" and "hat" show that an override for a
  // two-letter code leaves the three-letter code with its ISO name. "e1" has the right length, but
  // its digit gives no slot, so the code itself comes back.
  const Case cases[] = {
      {"en-US", "English"},     {"no", "Norwegian"},         {"nb-NO", "Norwegian"},
      {"nn", "Norwegian Nynorsk"}, {"el", "Greek"},          {"ell", "Modern Greek"},
      {"pa", "Punjabi"},        {"pan", "Panjabi"},          {"yue-Hant-HK", "Cantonese"},
      {"zh-Hant", "Chinese"},   {"tl", "Filipino"},          {"iw", "Hebrew"},
      {"haw", "Hawaiian"},      {"qq", "qq"},                {"abcd", "abcd"},
      {"", ""},                 {"ht", "Haitian Creole"},    {"hat", "Haitian"},
      {"ps", "Pashto"},         {"pus", "Pushto"},           {"zlm", "Malay"},
      {"grc", "Ancient Greek"}, {"cmn", "Mandarin Chinese"}, {"ory", "Odia"},
      {"or", "Oriya"},          {"FR", "French"},            {"e1", "e1"},
  };
  for (const auto& c : cases) EXPECT_EQ(language_display_name(c.code), c.name) << c.code;
}

TEST(Iso639Table, HoldsEveryIso6393Code) {
  // The row count follows the installed iso-codes release.
  EXPECT_GT(kIso639RowCount, 7800u);
  EXPECT_EQ(kIso639Alpha2Count, 184u);
  // The first and last rows pin down the order of the table and show that it was generated to its
  // end.
  EXPECT_STREQ(kIso639Rows[0].alpha3, "aaa");
  EXPECT_STREQ(kIso639Rows[0].name, "Ghotuo");
  EXPECT_STREQ(kIso639Rows[kIso639RowCount - 1].alpha3, "zzj");
  EXPECT_STREQ(kIso639Rows[kIso639RowCount - 1].name, "Zuojiang Zhuang");
  ASSERT_NE(iso639_by_alpha2("nb"), nullptr);
  EXPECT_STREQ(iso639_by_alpha2("nb")->alpha3, "nob");
  EXPECT_STREQ(iso639_by_alpha2("nb")->name, "Norwegian Bokm\xC3\xA5l");
  // The lookups take lower-case codes of the exact length; other input gives null and is not
  // folded first.
  EXPECT_EQ(iso639_by_alpha3("Eng"), nullptr);
  EXPECT_EQ(iso639_by_alpha2("e"), nullptr);
  // The names are shown to users as they stand, so a qualifier in brackets must not have survived
  // the generation.
  for (std::size_t i = 0; i < kIso639RowCount; ++i)
    ASSERT_EQ(std::string_view(kIso639Rows[i].name).find('('), std::string_view::npos) << kIso639Rows[i].alpha3;
}

TEST(SystemLanguages, PreferredLanguagesOrTheDisplayLanguages) {
  platform::FakeSystemValues system;
  system.preferred = std::vector<std::string>{"de-DE", "zh-Hans-CN"};
  system.display = {"en-US"};
  auto langs = system_languages(system);
  EXPECT_EQ(langs.tags, (std::vector<std::string>{"de-DE", "zh-Hans-CN"}));
  EXPECT_EQ(langs.fallback_note, std::nullopt);

  // A list that was read but is empty also falls back, with a note of its own.
  system.preferred = std::vector<std::string>{};
  langs = system_languages(system);
  EXPECT_EQ(langs.tags, std::vector<std::string>{"en-US"});
  EXPECT_EQ(langs.fallback_note, "The system listed no preferred languages; using the display languages");

  // The error text ends up inside the note, and empty display languages are passed on as an empty
  // list.
  system.preferred = std::unexpected(std::string("no locale"));
  system.display = {};
  langs = system_languages(system);
  EXPECT_TRUE(langs.tags.empty());
  EXPECT_EQ(langs.fallback_note,
            "Couldn't read the system's preferred languages (no locale); using the display languages");
}

TEST(SystemLanguages, StartUpLogLines) {
  // The process-wide value comes from the real environment; this test runs
  // in its own process, so setting it first decides the value.
  setenv("LANG", "C", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  // The capture has to begin before the call, which reads the languages and logs in one go.
  testing::internal::CaptureStderr();
  log_system_languages();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("The system listed no preferred languages; using the display languages"), std::string::npos);
  EXPECT_NE(err.find("System languages: []"), std::string::npos);
  // The same address twice shows that the value is kept, not computed anew at each call.
  EXPECT_EQ(&SYSTEM_LANGUAGES.get(), &SYSTEM_LANGUAGES.get());
}

TEST(SystemLanguages, StartUpLogLineListsTheTags) {
  // The cell keeps its first value, so this test too needs a process in which nothing has read it
  // yet.
  setenv("LANG", "de_DE.UTF-8", 1);
  // `LANGUAGE` is a list separated by colons; the expected line shows its order kept, "_" turned
  // into "-" and the `LANG` entry not repeated.
  setenv("LANGUAGE", "de_DE:zh_TW", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  testing::internal::CaptureStderr();
  log_system_languages();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("System languages: [\"de-DE\", \"zh-TW\"]"), std::string::npos) << err;
  // No fallback note may be logged when the preferred languages were found.
  EXPECT_EQ(err.find("using the display languages"), std::string::npos) << err;
}

}  // namespace
}  // namespace vumo::languages
