/*
 * Checks how a settings record is read from JSON, how it is written in the store and reply forms,
 * and what its debug text shows. The fixture holds the environment that both reading and default
 * records draw on, and tests compare whole records, exact error texts or fragments of the output.
 * Several tests write a record and read it back, so a key that reader and writer treat differently
 * surfaces as an unequal record. Error wording, member order and number formatting are all pinned
 * here.
 */
#include "settings/settings_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "settings/defaults.h"

namespace vumo::settings {
namespace {

using J = nlohmann::json;

// GoogleTest builds a new fixture for each test, so the environment starts out the same every
// time.
class SettingsJson : public ::testing::Test {
 protected:
  // The underscore spelling is deliberate input: records are expected to carry "de-AT", so reading
  // has to turn "de_AT" into the hyphenated form.
  SettingsJson() { env_.ui_languages = {"de_AT"}; }
  std::expected<AppSettings, std::string> read(const J& v) { return settings_from_json_value(v, env_); }
  // The record whose every key is missing.
  AppSettings missing_record() {
    // Members not assigned below keep what a default-constructed AppSettings holds. This is not
    // the fresh-install record of get_default_settings: its bindings, for one, stay empty.
    AppSettings s;
    s.post_process_providers = default_post_process_providers();
    s.post_process_api_keys = default_post_process_api_keys();
    s.post_process_models = default_post_process_models();
    s.post_process_prompts = default_llm_prompt();
    s.app_language = "de-AT";
    return s;
  }
  FixedSettingsEnvironment env_;
};

// An empty object and an empty array both supply nothing, so they must give the same record.
TEST_F(SettingsJson, MissingKeysTakeTheirMissingKeyValues) {
  auto s = read(J::object());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(*s, missing_record());
  EXPECT_EQ(s->settings_schema_version, 2u);
  EXPECT_TRUE(s->bindings.empty());
  EXPECT_EQ(s->chinese_script, ChineseScript::AsTranscribed);
  EXPECT_EQ(s->whats_new_last_seen_version, "0.10.0");
  EXPECT_EQ(read(J::array()).value(), missing_record());
}

// Keys match by exact case, so "Selected_Model" counts as unknown and selected_model keeps its
// default. An unknown key may hold a nested value, which is skipped whole, while the known "theme"
// beside it still takes effect.
TEST_F(SettingsJson, UnknownAndMiscasedKeysAreSkipped) {
  auto s = read(J{{"theme", "dark"}, {"nested", {{"a", J::array({1, nullptr})}}}, {"Selected_Model", "x"}});
  ASSERT_TRUE(s.has_value()) << s.error();
  AppSettings expected = missing_record();
  expected.theme = Theme::Dark;
  EXPECT_EQ(*s, expected);
}

// Limits are probed one past the end: 65536 for u16 and 4294967296 for u32. A whole floating point
// number such as 300.0 is still refused for an integer. With both theme and app_language wrong,
// the error is about app_language, which sorts first. Optional members name their inner type, as
// in "expected u16", and [null] fails on its first position, the u32 schema version.
TEST_F(SettingsJson, ValueErrors) {
  struct Case { J value; std::string error; };
  const Case cases[] = {
      {J{{"selected_model", nullptr}}, "invalid type: null, expected a string"},
      {J{{"hold_threshold_ms", 300.0}}, "invalid type: floating point `300.0`, expected u64"},
      {J{{"hold_threshold_ms", -1}}, "invalid value: integer `-1`, expected u64"},
      {J{{"history_limit", -1}}, "invalid value: integer `-1`, expected usize"},
      {J{{"history_limit", "5"}}, "invalid type: string \"5\", expected usize"},
      {J{{"settings_schema_version", 4294967296ull}}, "invalid value: integer `4294967296`, expected u32"},
      {J{{"selected_channel", 65536}}, "invalid value: integer `65536`, expected u16"},
      {J{{"selected_channel", true}}, "invalid type: boolean `true`, expected u16"},
      {J{{"audio_feedback", 1}}, "invalid type: integer `1`, expected a boolean"},
      {J{{"audio_feedback_volume", "1"}}, "invalid type: string \"1\", expected f32"},
      {J{{"theme", 1}, {"app_language", 2}}, "invalid type: integer `2`, expected a string"},
      {J{{"spoken_languages", "en"}}, "invalid type: string \"en\", expected a sequence"},
      {J{{"custom_filler_words", J::array({1})}}, "invalid type: integer `1`, expected a string"},
      {J(nullptr), "invalid type: null, expected struct AppSettings"},
      {J("x\"y"), "invalid type: string \"x\\\"y\", expected struct AppSettings"},
      {J(true), "invalid type: boolean `true`, expected struct AppSettings"},
      {J::array({nullptr}), "invalid type: null, expected u32"},
  };
  // The dumped input goes into each message because all cases share these assertions. ASSERT_FALSE
  // ends the test before error() could be called on a result that holds a value.
  for (const auto& c : cases) {
    auto s = read(c.value);
    ASSERT_FALSE(s.has_value()) << c.value.dump();
    EXPECT_EQ(s.error(), c.error) << c.value.dump();
  }
}

// Inputs that differ from what the writer produces but must still read: an integer for a float, a
// number for a log level, an older-looking spelling for a script.
TEST_F(SettingsJson, AcceptedValues) {
  auto s = read(J{{"selected_microphone", nullptr}, {"audio_feedback_volume", 1}, {"selected_channel", 65535},
                     {"log_level", 4}, {"transcribe_gpu_device", 3}, {"custom_filler_words", J::array()},
                     {"chinese_script", "traditional"}});
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->selected_microphone, std::nullopt);
  EXPECT_EQ(s->audio_feedback_volume, 1.0f);
  EXPECT_EQ(s->selected_channel, std::optional<std::uint16_t>(65535));
  EXPECT_EQ(s->log_level, LogLevel::Warn);
  // The number 3 is accepted without an error but reads as absent.
  EXPECT_EQ(s->transcribe_gpu_device, std::nullopt);
  // An empty list is a value of its own and must not collapse into absent.
  EXPECT_EQ(s->custom_filler_words, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(s->chinese_script, ChineseScript::TraditionalTw);

  // Written back with the table spellings.
  J stored = settings_to_json_value(*s);
  // Reading and writing normalises: 4 comes back as "warn" and "traditional" as "traditional_tw".
  EXPECT_EQ(stored["log_level"], "warn");
  EXPECT_EQ(stored["chinese_script"], "traditional_tw");
  EXPECT_EQ(stored["transcribe_gpu_device"], nullptr);
}

// In the array form the position alone decides the member, so [2] sets just the schema version and
// the rest take their missing-key values.
TEST_F(SettingsJson, PositionalForm) {
  EXPECT_EQ(read(J::array({2})).value().settings_schema_version, 2u);
  AppSettings record = get_default_settings(env_);
  record.theme = Theme::Light;
  J stored = settings_to_json_value(record);
  J positional = J::array();
  // Iterating over stored would yield sorted keys, so the array is built from kSettingsKeys to get
  // declaration order.
  for (auto key : kSettingsKeys) positional.push_back(stored[std::string(key)]);
  EXPECT_EQ(read(positional).value(), record);
  // The 67 values already fill the record. A 68th is an error, unlike an unknown key in an object,
  // which is skipped.
  positional.push_back(1);
  EXPECT_EQ(read(positional).error(), "invalid length 68, expected fewer elements in array");
}

TEST_F(SettingsJson, StoreFormSortsKeysAndRoundTrips) {
  AppSettings record = get_default_settings(env_);
  J stored = settings_to_json_value(record);
  ASSERT_EQ(stored.size(), 67u);
  EXPECT_EQ(stored.begin().key(), "airpods_mode");
  EXPECT_EQ(std::prev(stored.end()).key(), "word_correction_threshold");
  const std::string text = stored.dump();
  // The closing quote in the search text matters: without it the shorter key would also match
  // inside the longer one.
  EXPECT_LT(text.find("\"audio_feedback\""), text.find("\"audio_feedback_volume\""));
  // The names part after "paste_delay_", where "a" sorts before "m".
  EXPECT_LT(text.find("\"paste_delay_after_ms\""), text.find("\"paste_delay_ms\""));
  // Sorting reaches into nested objects too, here the binding ids.
  EXPECT_LT(text.find("\"cancel\""), text.find("\"transcribe\""));
  EXPECT_LT(text.find("\"transcribe\""), text.find("\"transcribe_with_post_process\""));
  EXPECT_EQ(read(stored).value(), record);

  // Every optional absent: written as null, read back absent.
  AppSettings empty = record;
  // Four optionals are cleared by hand; the other four in the list below are expected to be absent
  // in the default record already.
  empty.selected_microphone.reset();
  empty.selected_channel.reset();
  empty.custom_filler_words.reset();
  empty.transcribe_gpu_device.reset();
  stored = settings_to_json_value(empty);
  for (auto key : {"selected_microphone", "selected_channel", "clamshell_microphone", "selected_output_device",
                   "post_process_selected_prompt_id", "external_script_path", "custom_filler_words",
                   "transcribe_gpu_device"})
    EXPECT_EQ(stored[key], nullptr) << key;
  EXPECT_EQ(read(stored).value(), empty);

  // A provider without models endpoint keeps the member, as null.
  record.post_process_providers[0].models_endpoint.reset();
  EXPECT_EQ(settings_to_json_value(record)["post_process_providers"][0]["models_endpoint"], nullptr);

  // Texts with line breaks and quotes survive both forms.
  record.post_process_prompts[0].prompt = "line\n\"quoted\"\t\\ \x01 \xc3\xa9";
  // The prompt also carries a control character and a two-byte UTF-8 letter, which need escaping
  // and pass-through respectively.
  EXPECT_EQ(read(settings_to_json_value(record)).value(), record);
  // The reply is text, so it is parsed first. Parsing into a sorting JSON type loses the order,
  // which does not matter when members are found by key.
  EXPECT_EQ(read(J::parse(serialize_app_settings(record).value())).value(), record);
}

// The store form holds a float widened to double, so 0.8f shows as 0.800000011920929, while the
// reply form prints the short 0.8.
TEST_F(SettingsJson, NumbersInBothForms) {
  AppSettings record = get_default_settings(env_);
  record.audio_feedback_volume = 0.8f;
  record.selected_channel = 0;
  EXPECT_NE(settings_to_json_value(record).dump().find("\"audio_feedback_volume\":0.800000011920929"),
            std::string::npos);
  std::string reply = serialize_app_settings(record).value();
  EXPECT_NE(reply.find("\"audio_feedback_volume\":0.8,"), std::string::npos);
  // Channel 0 is a present value and must not be written as null.
  EXPECT_NE(reply.find("\"selected_channel\":0,"), std::string::npos);
  EXPECT_NE(reply.find("\"word_correction_threshold\":0.18,"), std::string::npos);

  // A whole number keeps its ".0", so it stays a floating point number in the text.
  record.audio_feedback_volume = 1.0f;
  EXPECT_NE(settings_to_json_value(record).dump().find("\"audio_feedback_volume\":1.0"), std::string::npos);
  EXPECT_NE(serialize_app_settings(record).value().find("\"audio_feedback_volume\":1.0,"), std::string::npos);

  record.audio_feedback_volume = std::numeric_limits<float>::infinity();
  record.word_correction_threshold = std::nan("");
  // JSON has no infinity or NaN. The value itself has to be null already: nlohmann would otherwise
  // keep a number in it and write null only when dumping.
  EXPECT_EQ(settings_to_json_value(record)["audio_feedback_volume"], nullptr);
  EXPECT_EQ(settings_to_json_value(record)["word_correction_threshold"], nullptr);
  reply = serialize_app_settings(record).value();
  EXPECT_NE(reply.find("\"audio_feedback_volume\":null,"), std::string::npos);
  EXPECT_NE(reply.find("\"word_correction_threshold\":null,"), std::string::npos);
}

TEST_F(SettingsJson, ReplyFormKeepsDeclarationOrder) {
  std::string reply = serialize_app_settings(get_default_settings(env_)).value();
  EXPECT_TRUE(reply.starts_with("{\"settings_schema_version\":2,"));
  EXPECT_TRUE(reply.ends_with("\"overlay_style\":\"live\"}"));
  EXPECT_EQ(reply.find('\n'), std::string::npos);
  // ordered_json keeps members as they appear in the text; the plain json type would sort them and
  // hide a wrong order.
  auto ordered = nlohmann::ordered_json::parse(reply);
  // This has to stop the test on a mismatch, since the loop below indexes kSettingsKeys by
  // position.
  ASSERT_EQ(ordered.size(), 67u);
  std::size_t i = 0;
  for (auto it = ordered.begin(); it != ordered.end(); ++it, ++i) EXPECT_EQ(it.key(), kSettingsKeys[i]);
  // Declaration order holds inside nested records as well, not just at the top level.
  auto provider = ordered["post_process_providers"][0];
  std::vector<std::string> members;
  for (auto it = provider.begin(); it != provider.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"id", "label", "base_url", "allow_base_url_edit", "models_endpoint",
                                               "supports_structured_output", "api_format"}));
  // No blank outside strings: re-dumping compactly gives the same length.
  EXPECT_EQ(ordered.dump().size(), reply.size());

  // An error that comes in instead of a record leaves unchanged.
  EXPECT_EQ(serialize_app_settings(std::unexpected(std::string("boom"))).error(), "boom");
}

// A key that is set shows as "[REDACTED]" and an empty one as "", so the text still tells which
// providers have a key without showing it.
TEST_F(SettingsJson, DebugTextMasksApiKeys) {
  AppSettings record = get_default_settings(env_);
  record.post_process_api_keys["openai"] = "sk-secret-value";
  const std::string debug = record.fmt_debug();
  EXPECT_TRUE(debug.starts_with("AppSettings { settings_schema_version: 2, bindings: {"));
  EXPECT_TRUE(debug.ends_with("overlay_style: Live }"));
  EXPECT_EQ(debug.find("sk-secret-value"), std::string::npos);
  EXPECT_NE(debug.find("\"openai\": \"[REDACTED]\""), std::string::npos);
  EXPECT_NE(debug.find("\"groq\": \"\""), std::string::npos);
  EXPECT_NE(debug.find("selected_microphone: None"), std::string::npos);
  EXPECT_NE(debug.find("api_format: OpenAi"), std::string::npos);
  EXPECT_NE(debug.find("audio_feedback_volume: 1.0,"), std::string::npos);
}

}  // namespace
}  // namespace vumo::settings
