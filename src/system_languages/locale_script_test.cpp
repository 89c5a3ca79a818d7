/*
 * Runs a table of locale tags through `chinese_script_for_locale`, covering letter case, both
 * separators, empty subtags and which subtag wins.
 */
#include "system_languages/locale_script.h"

#include <gtest/gtest.h>

namespace vumo {
namespace {

TEST(ChineseScriptForLocale, FollowsTheSubtagRules) {
  using S = ChineseScript;
  struct Case { const char* tag; std::optional<S> script; };
  // Empty subtags count: "zh--tw" splits into "zh", "" and "tw" and still finds the region, while
  // the first subtag of "-zh" is empty, so it names no Chinese script.
  const Case cases[] = {
      {"fr", std::nullopt},         {"", std::nullopt},           {"zh", S::Simplified},
      {"zh-CN", S::Simplified},     {"zh-SG", S::Simplified},     {"ZH_HANT", S::TraditionalTw},
      {"zh-Hant-MO", S::TraditionalHk}, {"zh-HK", S::TraditionalHk}, {"zh-MO", S::TraditionalHk},
      {"zh-Hant-TW", S::TraditionalTw}, {"ZH_tw", S::TraditionalTw}, {"zh-Hans-HK", S::Simplified},
      {"zh-Hans-TW", S::Simplified}, {"yue", S::TraditionalHk},    {"yue-HK", S::TraditionalHk},
      {"yue-CN", S::TraditionalHk}, {"yue-TW", S::TraditionalTw},  {"yue-Hans", S::Simplified},
      {"zh--tw", S::TraditionalTw}, {"-zh", std::nullopt},         {"cmn-Hant-TW", std::nullopt},
      {"zh-h\xE2\x84\xAA", S::TraditionalHk},  // Kelvin sign lower-cases to k
      {"zhx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chinese_script_for_locale(c.tag), c.script) << c.tag;
}

}  // namespace
}  // namespace vumo
