/*
 * Table tests for joining transcripts and for the character class behind the joining rule. The
 * first runs lists of transcripts through join_transcripts and compares text and language
 * together; the second probes is_cjk_char from both sides of its boundary.
 */
#include "managers/transcription/chunked/join_transcripts.h"

#include <gtest/gtest.h>

namespace vumo::transcription {
namespace {

engine::Transcript transcript(std::string text, std::optional<std::string> language = std::nullopt) {
  engine::Transcript t;
  t.text = std::move(text);
  t.language = std::move(language);
  return t;
}

// The U+3000 before "general" checks that trimming covers Unicode spaces. Left in place, it would
// also count as a CJK character and suppress the joining space.
TEST(JoinTranscripts, TextsAndCommonLanguage) {
  struct Case {
    const char* name;
    std::vector<engine::Transcript> transcripts;
    JoinedTranscript joined;
  } cases[] = {
      {"none", {}, {"", std::nullopt}},
      {"a single transcript keeps its spaces", {transcript(" hello ", "en")}, {" hello ", "en"}},
      {"trimmed and joined with one space", {transcript("hello there ", "en"), transcript("\u3000 general\n", "en")},
       {"hello there general", "en"}},
      {"empty pieces are skipped", {transcript("one"), transcript("  "), transcript("two")}, {"one two", std::nullopt}},
      {"Chinese joins without a space", {transcript("你好", "zh"), transcript(" 世界", "zh")}, {"你好世界", "zh"}},
      {"no space next to a CJK side", {transcript("ok"), transcript("。次")}, {"ok。次", std::nullopt}},
      {"Thai joins without a space", {transcript("สวัสดี"), transcript("ครับ")}, {"สวัสดีครับ", std::nullopt}},
      {"different languages have none in common", {transcript("a", "en"), transcript("b", "de")}, {"a b", std::nullopt}},
      {"one without a language gives none", {transcript("a", "en"), transcript("b")}, {"a b", std::nullopt}},
  };
  // The case name is printed on a mismatch, since the loop gives no other hint of which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(join_transcripts(c.transcripts), c.joined) << c.name;
}

TEST(IsCjkChar, ScriptsWithoutSpaces) {
  // U+3000 and '、' come from the punctuation range, '！' and the half-width 'ｶ' from U+FF00 to
  // U+FFEF; the rest stand for one script each.
  for (char32_t c : {U'中', U'ひ', U'カ', U'ㄅ', U'ก', U'ລ', U'ក', U'မ', U'\u3000', U'、', U'！', U'ｶ'}) {
    EXPECT_TRUE(is_cjk_char(c)) << static_cast<std::uint32_t>(c);
  }
  // Korean is written with spaces, so '한' has to stay outside the class. The cast prints the code
  // point as a number on failure.
  for (char32_t c : {U'a', U'é', U'Ж', U'1', U' ', U'한'}) EXPECT_FALSE(is_cjk_char(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace vumo::transcription
