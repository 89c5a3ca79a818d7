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

}  // namespace
}  // namespace vumo::llm
