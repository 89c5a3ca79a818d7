/*
 * Runs the real CLD2 detector to check the code table, plain identification and the filter on
 * allowed languages.
 */
#include "audio_toolkit/text/text_language.h"

#include <gtest/gtest.h>

namespace vumo::audio_toolkit::text {
namespace {

TEST(Cld2TextLanguage, KnowsLanguagesByIso639_3) {
  const auto& identifier = cld2_text_language_identifier();
  // "heb", "jav" and "nob" depend on the replacement of CLD2's own codes "iw", "jw" and "no", and
  // "cmn" on the special case for Chinese.
  for (const char* code : {"eng", "deu", "fra", "cmn", "heb", "nob", "jav", "tgl"}) {
    EXPECT_TRUE(identifier.knows(code)) << code;
  }
  EXPECT_FALSE(identifier.knows("zho"));
  EXPECT_FALSE(identifier.knows("xyz"));
}

TEST(Cld2TextLanguage, IdentifiesAndRestricts) {
  const auto& identifier = cld2_text_language_identifier();
  const std::string english =
      "This is a fairly long English sentence about the weather, which has been rather pleasant "
      "and sunny for most of the week, so we went for a walk in the park.";
  auto guess = identifier.identify(english, nullptr);
  ASSERT_TRUE(guess);
  EXPECT_EQ(guess->iso639_3, "eng");
  EXPECT_TRUE(guess->reliable);

  const std::vector<std::string> german_french = {"deu", "fra"};
  guess = identifier.identify(english, &german_french);
  // CLD2 may still report a small share of German or French, so either no guess or an unreliable
  // one is accepted.
  EXPECT_TRUE(!guess || !guess->reliable);

  guess = identifier.identify("我们今天去公园散步，天气非常好，大家都很开心。", nullptr);
  ASSERT_TRUE(guess);
  EXPECT_EQ(guess->iso639_3, "cmn");
}

}  // namespace
}  // namespace vumo::audio_toolkit::text
