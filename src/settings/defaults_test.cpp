/*
 * Checks the values of a fresh record, the repair of a stored provider table, the clamping of the
 * language detection window and the catalog's language lookup. The tests of the defaults set the
 * language lists of a FixedSettingsEnvironment, so their results do not depend on the machine. The
 * catalog test instead calls the process-wide lookup and so depends on the languages the program
 * was built with. No test relies on another having run.
 */
#include "settings/defaults.h"

#include <gtest/gtest.h>

namespace vumo::settings {
namespace {

TEST(Defaults, FreshRecord) {
  // Both language lists stay empty, which is why the interface language below comes out as "en".
  FixedSettingsEnvironment env;
  AppSettings s = get_default_settings(env);
  ASSERT_EQ(s.post_process_prompts.size(), 1u);
  EXPECT_EQ(s.post_process_prompts[0].id, "default_improve_transcriptions");
  EXPECT_EQ(s.post_process_prompts[0].name, "Improve Transcriptions");
  const std::string& prompt = s.post_process_prompts[0].prompt;
  // The size is in bytes. An edit of the prompt that changes its length or its number of line
  // breaks fails here and needs new numbers.
  EXPECT_EQ(prompt.size(), 934u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 17);
  EXPECT_TRUE(prompt.starts_with("<transcript>\n${output}\n</transcript>\n\nThe above"));
  EXPECT_TRUE(prompt.ends_with("\n\nReturn only the cleaned text."));
  EXPECT_EQ(s.post_process_selected_prompt_id, std::nullopt);
  ASSERT_EQ(s.bindings.size(), 3u);
  for (const auto& [id, b] : s.bindings) {
    EXPECT_EQ(id, b.id);
    EXPECT_EQ(b.current_binding, b.default_binding);
  }
  EXPECT_EQ(s.bindings.at("transcribe_with_post_process").default_binding, "ctrl+shift+space");
  EXPECT_EQ(s.whats_new_last_seen_version, "0.10.0");
  EXPECT_EQ(s.app_language, "en");
  EXPECT_EQ(s.post_process_providers.size(), 8u);
  EXPECT_EQ(s.post_process_api_keys.size(), 8u);
  EXPECT_EQ(s.post_process_models.size(), 8u);
  EXPECT_FLOAT_EQ(s.audio_feedback_volume, 1.0f);
  EXPECT_EQ(s.overlay_style, OverlayStyle::Live);
}

TEST(Defaults, AppLanguageFromTheInterfaceLanguages) {
  struct Case { std::vector<std::string> ui; const char* language; };
  // The first language decides, whatever follows it: {"de-DE", "fr"} gives "de-DE". An empty list
  // gives "en".
  const Case cases[] = {{{"en_GB"}, "en-GB"}, {{"de-DE", "fr"}, "de-DE"}, {{"pt_BR"}, "pt-BR"}, {{}, "en"}};
  for (const auto& c : cases) {
    FixedSettingsEnvironment env;
    env.ui_languages = c.ui;
    EXPECT_EQ(default_app_language(env), c.language);
  }
}

TEST(Defaults, ChineseScriptFromTheFirstChineseSystemLanguage) {
  using S = ChineseScript;
  struct Case { std::vector<std::string> langs; S script; };
  // A script subtag wins over the region: "zh-Hans-HK" is Simplified although "zh-HK" is
  // TraditionalHk. Macau with Hant counts as Hong Kong, Cantonese tags follow the same rules, and
  // case and "_" make no difference, as in "ZH_tw".
  const Case cases[] = {
      {{"de-DE", "zh-Hant-TW"}, S::TraditionalTw}, {{"zh-TW", "zh-CN"}, S::TraditionalTw},
      {{"zh-HK"}, S::TraditionalHk},               {{"zh-Hant-MO"}, S::TraditionalHk},
      {{"zh-Hans-HK"}, S::Simplified},             {{"zh-SG"}, S::Simplified},
      {{"ZH_tw"}, S::TraditionalTw},               {{"yue-HK"}, S::TraditionalHk},
      {{"yue-Hans"}, S::Simplified},               {{"yue-TW"}, S::TraditionalTw},
      {{"en-US", "ja-JP"}, S::AsTranscribed},      {{}, S::AsTranscribed},
  };
  for (const auto& c : cases) {
    FixedSettingsEnvironment env;
    env.languages = c.langs;
    EXPECT_EQ(get_default_settings(env).chinese_script, c.script) << (c.langs.empty() ? "" : c.langs[0]);
  }
}

TEST(Providers, TableAndUpkeep) {
  auto table = default_post_process_providers();
  ASSERT_EQ(table.size(), 8u);
  for (const auto& p : table) {
    EXPECT_FALSE(p.base_url.ends_with("/")) << p.id;
    EXPECT_EQ(p.models_endpoint, std::optional<std::string>("/models"));
    EXPECT_EQ(p.allow_base_url_edit, p.id == "custom");
  }
  EXPECT_EQ(table[3].id, "anthropic");
  EXPECT_EQ(table[3].api_format, PostProcessApiFormat::Anthropic);

  // Empty record: everything added.
  AppSettings s;
  EXPECT_TRUE(ensure_post_process_providers(s));
  EXPECT_EQ(s.post_process_providers, table);
  EXPECT_EQ(s.post_process_api_keys.size(), 8u);
  EXPECT_EQ(s.post_process_models.size(), 8u);
  // In line already: nothing to do.
  EXPECT_FALSE(ensure_post_process_providers(s));

  // Stored changes: user fields kept, capability fields brought up to date.
  s.post_process_providers[0].base_url = "https://proxy.example/v1";
  s.post_process_providers[0].label = "Old";
  s.post_process_providers[3].api_format = PostProcessApiFormat::OpenAi;
  s.post_process_providers[7].api_format = PostProcessApiFormat::Anthropic;
  s.post_process_providers[7].supports_structured_output = true;
  s.post_process_api_keys["openai"] = "key";
  EXPECT_TRUE(ensure_post_process_providers(s));
  EXPECT_EQ(s.post_process_providers[0].base_url, "https://proxy.example/v1");
  EXPECT_EQ(s.post_process_providers[0].label, "Old");
  // Row 3 gets the table's request format back, while row 7 keeps the stored one; the
  // structured-output flag of row 7 is reset all the same.
  EXPECT_EQ(s.post_process_providers[3].api_format, PostProcessApiFormat::Anthropic);
  EXPECT_EQ(s.post_process_providers[7].api_format, PostProcessApiFormat::Anthropic);
  EXPECT_FALSE(s.post_process_providers[7].supports_structured_output);
  EXPECT_EQ(s.post_process_api_keys["openai"], "key");

  // A missing built-in is appended after providers of no table row.
  AppSettings t;
  t.post_process_providers = table;
  t.post_process_providers.erase(t.post_process_providers.begin() + 4);  // groq
  t.post_process_providers.push_back(PostProcessProvider{"mine", "Mine", "http://x", false, {}, false, {}});
  t.post_process_api_keys = {{"openai", "k"}};
  EXPECT_TRUE(ensure_post_process_providers(t));
  // Eight rows less groq plus "mine" make eight, and the appended groq makes nine. The seven
  // remaining built-ins fill indexes 0 to 6, so "mine" stays at 7 and groq lands at 8.
  ASSERT_EQ(t.post_process_providers.size(), 9u);
  EXPECT_EQ(t.post_process_providers[7].id, "mine");
  EXPECT_EQ(t.post_process_providers[8].id, "groq");
  EXPECT_EQ(t.post_process_api_keys.size(), 8u);
  EXPECT_FALSE(t.post_process_api_keys.contains("mine"));
  EXPECT_EQ(t.post_process_api_keys["openai"], "k");
}

TEST(Record, LanguageDetectionWindow) {
  // The seconds are clamped to between 2 and 30 and multiplied by 16000: 1 becomes 2 and gives
  // 32000, 5 gives 80000, 31 becomes 30 and gives 480000. Zero gets the lower bound too, not an
  // empty window.
  struct Case { std::uint32_t secs; std::uint64_t samples; };
  for (auto c : {Case{0, 32000}, Case{1, 32000}, Case{5, 80000}, Case{30, 480000}, Case{31, 480000},
                 Case{4000000000u, 480000}}) {
    AppSettings s;
    s.language_detection_window_secs = c.secs;
    EXPECT_EQ(s.language_detection_window_samples(), c.samples) << c.secs;
  }
}

}  // namespace
}  // namespace vumo::settings

namespace vumo::settings {
namespace {

// The lookup does not normalise its argument, so "zh" is found while "zh-CN" and "EN" are not.
// Callers have to normalise first, as the seeding of spoken languages does.
TEST(CatalogLanguages, NormalisedCodesOfTheSpeechModels) {
  for (const char* code : {"en", "de", "yue", "zh", "nb", "jv", "fil", "he", "pt"})
    EXPECT_TRUE(is_catalog_language(code)) << code;
  // Exact comparison of normalised codes; no langid-only languages.
  for (const char* code : {"", "qq", "zh-CN", "EN", "no", "jw", "ceb"})
    EXPECT_FALSE(is_catalog_language(code)) << code;
}

}  // namespace
}  // namespace vumo::settings
