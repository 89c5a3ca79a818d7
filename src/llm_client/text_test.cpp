#include "llm_client/text.h"

#include <gtest/gtest.h>

namespace vumo::llm {
namespace {

TEST(StripThinkTags, RemovesOnlyALeadingClosedBlock) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      // Leading block removed together with the white space after it; trailing space stays.
      {"  <think>some words</think>\n answer ", "answer "},
      // Never closed: unchanged, leading spaces included.
      {"  <think>still thinking", "  <think>still thinking"},
      // A block after other text stays.
      {"hello <think>x</think> world", "hello <think>x</think> world"},
      // Capitals are not the tag.
      {"<THINK>x</THINK>answer", "<THINK>x</THINK>answer"},
      // Only the first block goes.
      {"<think>a</think><think>b</think>c", "<think>b</think>c"},
      // Unicode white space (no-break space, ideographic space) counts.
      {"\u00a0<think>a</think>\u3000answer", "answer"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_think_tags(c.input), c.expected) << c.input;
  }
}

TEST(StripThinkTags, ReturnsAViewIntoTheArgument) {
  std::string text = "<think>x</think> y";
  std::string_view out = strip_think_tags(text);
  EXPECT_EQ(out.data(), text.data() + 17);
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n\u2003 word \u00a0\u2029"), "word");
  EXPECT_EQ(trim("\u200bword\u200b"), "\u200bword\u200b");  // zero width space is no white space
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim("\xff a \xff"), "\xff a \xff");  // malformed bytes are kept
}

}  // namespace
}  // namespace vumo::llm
