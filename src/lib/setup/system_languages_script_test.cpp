/*
 * Checks the exact JSON for a few tag lists, then the full script text for an empty one.
 */
#include "lib/setup/system_languages_script.h"

#include <gtest/gtest.h>

namespace vumo::app {
namespace {

TEST(SystemLanguagesScriptTest, KeepsThreeCatalogLanguagesAddsEnglishAndTheFirstChineseScript) {
  auto catalog = [](std::string_view code) { return code != "xx"; };
  struct Case {
    std::vector<std::string> tags;
    std::string json;
  };
  // In the second case "de-AT" is dropped as a repeat of "de", and "zh-TW" comes after the cap yet
  // still sets the script. In the third, "en" is already present and keeps its first place.
  const Case cases[] = {
      {{}, R"({"languages":["en"],"chinese_script":null})"},
      {{"de-DE", "xx", "de-AT", "fr", "it", "zh-TW"}, R"({"languages":["de","fr","it","en"],"chinese_script":"traditional_tw"})"},
      {{"EN_us", "yue"}, R"({"languages":["en","yue"],"chinese_script":"traditional_hk"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(system_languages_json(c.tags, catalog), c.json);
  EXPECT_EQ(system_languages_script({}, catalog),
            R"(window.__VUMO_SYSTEM_LANGUAGES__ = {"languages":["en"],"chinese_script":null};)");
}

}  // namespace
}  // namespace vumo::app
