/*
 * Checks the filler lists, the generated expressions and the three clean-up passes, mostly through
 * tables of input and exact expected output. Expected strings keep the leading and double spaces
 * that filler removal leaves behind, since closing them is the job of the separate whitespace
 * pass.
 */
#include "audio_toolkit/text/filler_words.h"

#include <gtest/gtest.h>

namespace vumo::audio_toolkit::text {
namespace {

TEST(FillerWords, ListsByLanguage) {
  struct Case {
    std::optional<std::string_view> code;
    std::vector<std::string_view> extras;
  };
  const Case cases[] = {
      {"en", {"um", "ah", "eh"}}, {"en-GB", {"um", "ah", "eh"}}, {"en_US", {"um", "ah", "eh"}},
      {"EN", {}},                 {"de", {"äh", "ähm"}},         {"fr-CA", {"euh"}},
      {"es", {}},                 {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto extras = extra_filler_words(c.code);
    // Copied into a vector because std::span has no equality operator.
    EXPECT_EQ(std::vector<std::string_view>(extras.begin(), extras.end()), c.extras) << c.code.value_or("none");
    const auto list = filler_words_for(std::nullopt, c.code);
    EXPECT_FALSE(list.user_list);
    ASSERT_EQ(list.words.size(), kBuiltinFillerWords.size() + c.extras.size());
    EXPECT_EQ(list.words.front(), "uh");
    // Index 12 is the last of the thirteen built-in words, so extras can only begin after it.
    EXPECT_EQ(list.words[12], "ммм");
  }
  // The user's list replaces everything, with no extras.
  const auto own = filler_words_for(std::vector<std::string>{"like"}, "en");
  EXPECT_TRUE(own.user_list);
  EXPECT_EQ(own.words, std::vector<std::string>{"like"});
}

TEST(FillerWords, PatternEscapesMetacharacters) {
  EXPECT_EQ(filler_pattern("uh"), "(?i)\\buh\\b[,.]?");
  EXPECT_EQ(filler_pattern("a.b*"), "(?i)\\ba\\.b\\*\\b[,.]?");
  // The two bytes of "ä" must come through without backslashes.
  EXPECT_EQ(filler_pattern("äh"), "(?i)\\bäh\\b[,.]?");
}

TEST(FillerWords, RemovesAndCapitalises) {
  const auto english = filler_words_for(std::nullopt, "en");
  const auto builtin = filler_words_for(std::nullopt, std::nullopt);
  struct Case {
    const char* in;
    const FillerWords* list;
    const char* want;
  };
  // Words run in list order, each over the last one's output. In "Done. Uh, Hm, 3 left", the "uh"
  // pass hands its capital to "Hm", which already has one. The "hm" pass then hands its own to
  // "3", which has no upper case and uses the request up. Three spaces remain, one from before
  // each removed word and one before the digit.
  const Case cases[] = {
      {"Um, so we start.", &english, " So we start."},
      {"we, um, start", &english, "we,  start"},
      {"Uh, hello. Um, how are you?", &english, " Hello.  How are you?"},
      {"hmm okay", &builtin, " okay"},
      {"ummm", &english, "ummm"},
      {"UHM", &builtin, ""},
      {"um yes", &builtin, "um yes"},  // no extras without a language
      {"Yes! Hmm... ß ist gut", &builtin, "Yes! .. SS ist gut"},
      {"Done. Uh, Hm, 3 left", &builtin, "Done.   3 left"},
      // Cyrillic fillers, case-insensitive.
      {"Хм, привет", &builtin, " Привет"},
      // A capital after a comma starts no sentence.
      {"so, Um, we", &english, "so,  we"},
      // Capital at a sentence start with nothing alphanumeric after it.
      {"Uh.", &builtin, ""},
      {"uhh… Ehm okay", &builtin, "…  Okay"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remove_filler_words(c.in, *c.list), c.want) << c.in;
  }
}

TEST(FillerWords, UserListsSkipWhatCannotApply) {
  // Present but empty: nothing is removed.
  EXPECT_EQ(remove_filler_words("uh um", FillerWords{{}, true}), "uh um");
  // Blank entries name no word and are skipped; the others still apply.
  EXPECT_EQ(remove_filler_words("like, a b. like", FillerWords{{"", " ", "like"}, true}), " a b. ");
  // Metacharacters in a user's word match literally.
  EXPECT_EQ(remove_filler_words("a c++ b cxx", FillerWords{{"c++"}, true}), "a c++ b cxx");
  EXPECT_EQ(remove_filler_words("a (x) b x", FillerWords{{"(x"}, true}), "a (x) b x");
}

TEST(RepeatedWords, CollapsesRunsOfThree) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Two copies stay and three collapse to the first spelling. "ok," and "10" hold characters that
  // are not letters, so they never collapse. Lower-casing keeps the "ß" in "straße" but turns
  // "STRASSE" into "strasse", so those words differ and no run forms.
  const Case cases[] = {
      {"no no no", "no"},
      {"The the THE end", "The end"},
      {"very very", "very very"},
      {"ok, ok, ok,", "ok, ok, ok,"},
      {"10 10 10", "10 10 10"},
      {"a a a a b b b c", "a b c"},
      {"Ünd ÜND ünd", "Ünd"},
      {"Straße STRASSE straße", "Straße STRASSE straße"},
      {"line\nbreaks\tand  spaces", "line breaks and spaces"},
      {"", ""},
      {"   ", "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_repeated_words(c.in), c.want) << c.in;
}

TEST(Whitespace, RunsAndLetters) {
  // U+3000, the ideographic space, has the White_Space property, so a pair of them collapses like
  // a pair of line breaks.
  EXPECT_EQ(collapse_whitespace_runs("a  b\n\nc d\u3000\u3000e"), "a b c d e");
  // A lone line break is no run and stays a line break.
  EXPECT_EQ(collapse_whitespace_runs("a\nb"), "a\nb");
  EXPECT_TRUE(has_alphanumeric("... 3"));
  EXPECT_TRUE(has_alphanumeric("中"));
  EXPECT_FALSE(has_alphanumeric("... - !"));
  EXPECT_FALSE(has_alphanumeric(""));
}

}  // namespace
}  // namespace vumo::audio_toolkit::text
