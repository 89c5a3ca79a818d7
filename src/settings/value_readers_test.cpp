/*
 * Checks the settings readers on small JSON values, comparing both the typed results and the exact
 * error texts. Inputs are written as nlohmann values, converted by `node` and handed to a reader.
 * Enumeration results are turned back into text so that one table can hold many types, while
 * records are compared as whole structs. Because the error wording is compared literally, a change
 * to a name list, a field table or the reader's messages shows up here.
 */
#include "settings/value_readers.h"

#include <gtest/gtest.h>

#include "base/json/value.h"

namespace vumo::settings {
namespace {

using J = nlohmann::json;
// nlohmann stores the literal 1 as a signed integer, yet the log level reader takes numbers only
// of kind UInt. The numeric cases therefore rely on this conversion choosing the kind by value,
// not by the stored type.
json::Node node(const J& v) { return json::from_value(v); }

// "ok:<spelling>" for a value that reads, else the error text.
template <class E>
std::string read_spelling(const J& v) {
  // The value is spelled back with its canonical name, so an alias becomes visible: "traditional"
  // gives "ok:traditional_tw". The prefix keeps a success from matching an error text.
  auto r = read_enum<E>(node(v));
  return r ? "ok:" + std::string(spelling(*r)) : r.error().text();
}

// Covers aliases, letter case, numeric log levels and the object form of a variant.
TEST(EnumReader, SpellingsObjectsAndErrors) {
  // Each instance of `read_spelling` has the same signature whatever its enumeration, so a plain
  // function pointer lets one array mix the types.
  struct Case { std::string (*read)(const J&); J value; std::string expected; };
  // `J{{"dark", nullptr}}` is an object, since nlohmann turns a list of pairs that begin with a
  // string into members. Empty values are written as `J::object()` and `J::array()` because empty
  // braces would give null.
  const Case cases[] = {
      {read_spelling<ChineseScript>, "traditional", "ok:traditional_tw"},
      {read_spelling<ChineseScript>, "Simplified",
       "unknown variant `Simplified`, expected one of `as_transcribed`, `simplified`, `traditional`, "
       "`traditional_tw`, `traditional_hk`"},
      {read_spelling<OverlayPosition>, "none", "ok:bottom"},
      {read_spelling<OverlayPosition>, "left", "unknown variant `left`, expected one of `top`, `bottom`, `none`"},
      {read_spelling<LogLevel>, "WARN", "ok:warn"},
      {read_spelling<LogLevel>, "Warn", "ok:warn"},
      {read_spelling<LogLevel>, "warn", "ok:warn"},
      {read_spelling<LogLevel>, "VERBOSE",
       "unknown variant `VERBOSE`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {read_spelling<LogLevel>, 1, "ok:trace"},
      {read_spelling<LogLevel>, 5, "ok:error"},
      {read_spelling<LogLevel>, 0, "invalid value: integer `0`, expected 1-5"},
      {read_spelling<LogLevel>, 6, "invalid value: integer `6`, expected 1-5"},
      {read_spelling<LogLevel>, -1, "invalid type: integer `-1`, expected a string or integer representing log level"},
      {read_spelling<LogLevel>, 2.5,
       "invalid type: floating point `2.5`, expected a string or integer representing log level"},
      {read_spelling<LogLevel>, true,
       "invalid type: boolean `true`, expected a string or integer representing log level"},
      {read_spelling<LogLevel>, nullptr, "invalid type: null, expected a string or integer representing log level"},
      {read_spelling<LogLevel>, J{{"warn", nullptr}},
       "invalid type: map, expected a string or integer representing log level"},
      {read_spelling<Theme>, "Dark", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {read_spelling<Theme>, " dark", "unknown variant ` dark`, expected one of `system`, `light`, `dark`"},
      {read_spelling<Theme>, J{{"dark", nullptr}}, "ok:dark"},
      {read_spelling<Theme>, J{{"dark", 1}}, "invalid type: integer `1`, expected unit"},
      {read_spelling<Theme>, J::object(), "invalid value: map, expected map with a single key"},
      {read_spelling<Theme>, J{{"dark", nullptr}, {"light", nullptr}},
       "invalid value: map, expected map with a single key"},
      {read_spelling<Theme>, 2, "invalid type: integer `2`, expected string or map"},
      {read_spelling<Theme>, J::array(), "invalid type: sequence, expected string or map"},
      {read_spelling<RecordingRetentionPeriod>, "days_3",
       "unknown variant `days_3`, expected one of `never`, `preserve_limit`, `days3`, `weeks2`, `months3`"},
      {read_spelling<KeyboardImplementation>, "framework", "ok:framework"},
  };
  // The dumped input identifies the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.expected) << c.value.dump();
}

TEST(GpuDeviceReader, StringsNumbersAndNull) {
  using O = std::optional<std::string>;
  // Zero, positive, fractional and negative numbers must all give none. `value()` throws if the
  // reader returned an error, so an unexpected error fails the test as well.
  EXPECT_EQ(deserialize_transcribe_gpu_device(node(0)).value(), O());
  EXPECT_EQ(deserialize_transcribe_gpu_device(node(3)).value(), O());
  EXPECT_EQ(deserialize_transcribe_gpu_device(node(2.5)).value(), O());
  EXPECT_EQ(deserialize_transcribe_gpu_device(node(-4)).value(), O());
  EXPECT_EQ(deserialize_transcribe_gpu_device(node(nullptr)).value(), O());
  // `O("")` holds an empty string and is not equal to `O()`, so this would catch a reader that
  // treats empty text as none.
  EXPECT_EQ(deserialize_transcribe_gpu_device(node("")).value(), O(""));
  EXPECT_EQ(deserialize_transcribe_gpu_device(node("vulkan:0")).value(), O("vulkan:0"));
  // The message is the same for all three kinds; it does not name the kind that was found.
  for (const J& bad : {J(false), J::array(), J::object()})
    EXPECT_EQ(deserialize_transcribe_gpu_device(node(bad)).error().text(), "transcribe GPU device must be a string, integer, or null");
}

TEST(ProviderReader, ObjectAndArrayForms) {
  // The unknown member "extra" must be ignored, and the four absent optional members must take
  // their defaults.
  auto p = read_post_process_provider(node(J{{"id", "x"}, {"label", "X"}, {"base_url", "u"}, {"extra", 1}}));
  // ASSERT stops the test here, because dereferencing a result that holds an error is undefined
  // behaviour.
  ASSERT_TRUE(p.has_value());
  // The outer parentheses are needed: the preprocessor would otherwise split the braced list at
  // its commas into further macro arguments.
  EXPECT_EQ(*p, (PostProcessProvider{"x", "X", "u", false, std::nullopt, false, PostProcessApiFormat::OpenAi}));
  // Gives optional members explicitly: null leaves the endpoint empty, and the other two replace
  // their defaults.
  p = read_post_process_provider(node(J{{"id", "x"}, {"label", "X"}, {"base_url", "u"}, {"models_endpoint", nullptr},
                                      {"api_format", "anthropic"}, {"allow_base_url_edit", true}}));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->models_endpoint, std::nullopt);
  EXPECT_EQ(p->api_format, PostProcessApiFormat::Anthropic);
  EXPECT_TRUE(p->allow_base_url_edit);

  struct Case { J value; std::string error; };
  // The array lengths lie on either side of what is allowed: 2 elements miss the required third
  // field, and 8 are one more than the record's seven fields.
  const Case errors[] = {
      {J{{"id", "x"}, {"label", "X"}}, "missing field `base_url`"},
      {J{{"id", "x"}, {"label", "X"}, {"base_url", "u"}, {"allow_base_url_edit", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
      {J{{"id", "x"}, {"label", "X"}, {"base_url", "u"}, {"models_endpoint", 3}},
       "invalid type: integer `3`, expected a string"},
      {J::array({"a", "b"}), "invalid length 2, expected struct PostProcessProvider with 7 elements"},
      {J::array({"a", "b", "c", false, nullptr, false, "openai", 1}), "invalid length 8, expected fewer elements in array"},
      {J("x"), "invalid type: string \"x\", expected struct PostProcessProvider"},
  };
  for (const auto& c : errors) EXPECT_EQ(read_post_process_provider(node(c.value)).error().text(), c.error) << c.value.dump();

  // Three elements are the shortest array that reads, as the fields from the fourth on are
  // optional.
  p = read_post_process_provider(node(J::array({"a", "b", "c"})));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (PostProcessProvider{"a", "b", "c", false, std::nullopt, false, PostProcessApiFormat::OpenAi}));
}

TEST(BindingAndPromptReaders, FormsAndErrors) {
  // The object and array forms below must both produce this same binding.
  const ShortcutBinding b{"t", "T", "d", "ctrl+a", "ctrl+b"};
  EXPECT_EQ(read_shortcut_binding(node(J::array({"t", "T", "d", "ctrl+a", "ctrl+b"}))).value(), b);
  EXPECT_EQ(read_shortcut_binding(node(J{{"id", "t"}, {"name", "T"}, {"description", "d"}, {"default_binding", "ctrl+a"},
                                       {"current_binding", "ctrl+b"}}))
                .value(),
            b);
  // Every member of a binding is required, so leaving out only the last one is already an error.
  EXPECT_EQ(read_shortcut_binding(node(J{{"id", "t"}, {"name", "T"}, {"description", "d"}, {"default_binding", "x"}}))
                .error().text(),
            "missing field `current_binding`");
  EXPECT_EQ(read_shortcut_binding(node(J::array({"t"}))).error().text(),
            "invalid length 1, expected struct ShortcutBinding with 5 elements");
  EXPECT_EQ(read_llm_prompt(node(7)).error().text(), "invalid type: integer `7`, expected struct LLMPrompt");

  // A bindings map keeps a member name that differs from the binding's id.
  auto map = read_bindings(node(J{{"mine", {{"id", "other"}, {"name", ""}, {"description", ""}, {"default_binding", ""},
                                          {"current_binding", ""}}}}));
  ASSERT_TRUE(map.has_value());
  // The name inside the record is not overwritten by the key it was stored under.
  EXPECT_EQ(map->at("mine").id, "other");

  EXPECT_EQ(read_text_map(node(J{{"openai", nullptr}})).error().text(), "invalid type: null, expected a string");
  // An empty object is a valid empty map, whereas the empty array on the next line is a type
  // error.
  EXPECT_TRUE(read_text_map(node(J::object())).value().empty());
  EXPECT_EQ(read_text_map(node(J::array())).error().text(), "invalid type: sequence, expected a map");
  EXPECT_EQ(read_prompts(node(J::object())).error().text(), "invalid type: map, expected a sequence");
  // The first prompt is valid, but the second fails the whole list. It lacks both `name` and
  // `prompt`, and the error names the one that comes first in the field table.
  EXPECT_EQ(read_prompts(node(J::array({J{{"id", "a"}, {"name", "b"}, {"prompt", "c"}}, J{{"id", "a"}}}))).error().text(),
            "missing field `name`");
}

}  // namespace
}  // namespace vumo::settings
