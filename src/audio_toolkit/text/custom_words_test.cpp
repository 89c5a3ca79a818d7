#include "audio_toolkit/text/custom_words.h"

#include <gtest/gtest.h>

namespace vumo::audio_toolkit::text {
namespace {

TEST(CustomWordKeys, KeysAndPunctuation) {
  EXPECT_EQ(custom_word_key("Open-AI"), "openai");
  EXPECT_EQ(custom_word_key("R&D"), "rd");
  EXPECT_EQ(custom_word_key("don't"), "dont");
  EXPECT_EQ(custom_word_key("Müller"), "müller");

  using Keys = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(custom_word_keys({"R&D", "Müller", "Visual Studio", "&"}),
            (Keys{{"rd", 0}, {"randd", 0}, {"visualstudio", 2}, {"and", 3}}));

  using Parts = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(split_edge_punctuation("(kubernetis),"), (Parts{"(", "),"}));
  EXPECT_EQ(split_edge_punctuation("word"), (Parts{"", ""}));
  EXPECT_EQ(split_edge_punctuation("--"), (Parts{"--", "--"}));
  EXPECT_EQ(split_edge_punctuation("«été»"), (Parts{"«", "»"}));
}

TEST(CustomWordKeys, SoundexVariant) {
  const std::pair<const char*, const char*> cases[] = {
      {"smith", "s53"},  {"smyth", "s53"},       {"robert", "r163"}, {"pfister", "p1236"},
      {"kubernetes", "k16532"}, {"kubernetis", "k16532"}, {"ashcraft", "a2613"}, {"a", "a"},
  };
  for (const auto& [key, code] : cases) EXPECT_EQ(soundex_code(key), code) << key;
  EXPECT_EQ(levenshtein(U"kitten", U"sitting"), 3u);
  EXPECT_EQ(levenshtein(U"", U"abc"), 3u);
}

TEST(CorrectCustomWords, Examples) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
    double threshold;
    const char* want;
  };
  const Case cases[] = {
      {"chat gpt is great", {"ChatGPT"}, 0.18, "ChatGPT is great"},
      {"Chat GPT.", {"ChatGPT"}, 0.18, "ChatGPT."},
      {"kubernetis", {"Kubernetes"}, 0.18, "Kubernetes"},
      {"KUBERNETIS", {"Kubernetes"}, 0.18, "KUBERNETES"},
      {"(kubernetis),", {"Kubernetes"}, 0.18, "(Kubernetes),"},
      {"ios", {"iOS"}, 0.18, "iOS"},
      {"Ios", {"iOS"}, 0.18, "IOS"},
      {"IOS", {"iOS"}, 0.18, "IOS"},
      // A threshold of 0 never replaces, not even an identical key.
      {"ios", {"iOS"}, 0.0, "ios"},
      // A score equal to the threshold does not replace: "kubernetis" scores
      // exactly 0.1 * 0.3 against "Kubernetes".
      {"kubernetis", {"Kubernetes"}, 0.1 * 0.3, "kubernetis"},
      {"kubernetis", {"Kubernetes"}, 0.1 * 0.3 + 1e-9, "Kubernetes"},
      // Same key twice: the earlier custom word wins.
      {"postgres", {"PostGres", "Postgres"}, 0.18, "PostGres"},
      // The comma ends a group; each word is compared on its own.
      {"chat, gpt", {"ChatGPT"}, 0.18, "chat, gpt"},
      {"chat, gpt", {"ChatGPT", "GPT"}, 0.18, "chat, GPT"},
      // A leading part on a later word does not stop the group.
      {"chat (gpt)", {"ChatGPT"}, 0.18, "ChatGPT)"},
      // Words written apart or together.
      {"visual studio", {"Visual Studio"}, 0.18, "Visual Studio"},
      {"visualstudio rocks", {"Visual Studio"}, 0.18, "Visual Studio rocks"},
      {"r and d team", {"R&D"}, 0.18, "R&D team"},
      // Non-ASCII custom words and Chinese text are never touched.
      {"muller mueller", {"Müller"}, 0.18, "muller mueller"},
      {"你好世界", {"你好"}, 0.18, "你好世界"},
      // Whitespace runs become single spaces even without a match.
      {"a  b\n\nc", {"zzz"}, 0.18, "a b c"},
      {"", {"zzz"}, 0.18, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correct_custom_words(c.text, c.words, c.threshold), c.want) << c.text;
  }
}

TEST(CorrectCustomWords, LargerWindowWinsTiesAndLongKeysAreSkipped) {
  // The two-word window "abcd" and the one-word window "ab" both score 0:
  // the larger window wins.
  EXPECT_EQ(correct_custom_words("ab cd", {"ABCD", "AB"}, 0.18), "ABCD");
  const std::string long_word(51, 'a');
  EXPECT_EQ(correct_custom_words(long_word, {long_word.substr(1) + "b"}, 0.5), long_word);
  const std::string fifty(50, 'a');
  EXPECT_EQ(correct_custom_words(fifty, {fifty.substr(1) + "b"}, 0.5), fifty.substr(1) + "b");
}

}  // namespace
}  // namespace vumo::audio_toolkit::text
