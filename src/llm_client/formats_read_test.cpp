/*
 * Feeds literal bodies to the two response readers and checks what they accept, what they refuse
 * and how they word an error. Accepted bodies are compared member by member. Refused ones stand in
 * tables that a loop runs through, each printed on failure so that the failing entry can be found.
 * Both the object form and the positional array form are covered.
 */
#include <gtest/gtest.h>

#include "llm_client/formats.h"

namespace vumo::llm {
namespace {

// The body mixes unlisted members in at each level and has blanks and a newline around it, none of
// which may cause an error. Its three choices cover a filled, a null and an absent `content`.
TEST(ChatCompletionResponseReader, ReadsTheListedMembersAndIgnoresTheRest) {
  auto r = ChatCompletionResponse::deserialize(
      R"( {"id":"x","created":1,"usage":{"total_tokens":3},"model":"m","choices":[)"
      R"({"index":0,"message":{"role":"assistant","content":"hi","reasoning":"hmm","tool_calls":[]},)"
      R"("finish_reason":"stop","logprobs":null},)"
      R"({"message":{"content":null},"finish_reason":null},)"
      R"({"message":{}}]} )"
      "\n");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->choices.size(), 3u);
  EXPECT_EQ(r->choices[0].message.content, "hi");
  EXPECT_EQ(r->choices[0].finish_reason, "stop");
  EXPECT_EQ(r->choices[1].message.content, std::nullopt);
  EXPECT_EQ(r->choices[1].finish_reason, std::nullopt);
  EXPECT_EQ(r->choices[2].message.content, std::nullopt);

  // The `choices` member is required, but its list may be empty; code that uses the first choice
  // has to check for that.
  auto empty = ChatCompletionResponse::deserialize(R"({"choices":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->choices.empty());

  // An empty string must stay a present value and not turn into an empty optional as null does.
  auto blank = ChatCompletionResponse::deserialize(R"({"choices":[{"message":{"content":""}}]})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->choices[0].message.content, "");
}

TEST(ChatCompletionResponseReader, RefusesMalformedBodies) {
  // Each entry breaks one rule. In the positional entry the array has two values, while the
  // response record has one member.
  const char* bad[] = {
      "",
      "   ",
      R"({})",                                                   // no choices
      R"({"choices":null})",                                     // null required member
      R"({"choices":[{}]})",                                     // choice without message
      R"({"choices":[{"message":null}]})",
      R"({"choices":[{"message":{"content":5}}]})",              // wrong type
      R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})",  // parts array
      R"({"choices":[{"message":{"content":"a","content":"b"}}]})",              // duplicate
      R"({"choices":[],"choices":[]})",
      R"({"choices":[]} x)",                                     // trailing characters
      R"({"choices":[{"message":{"content":"a"},"finish_reason":true}]})",
      R"(["a","b"])",                                            // positional form of wrong length
      "not json",
  };
  for (const char* body : bad) {
    auto r = ChatCompletionResponse::deserialize(body);
    EXPECT_FALSE(r) << body;
    // The check above does not stop the test, so the error is read only when there is one; error()
    // on a successful result would be undefined behaviour.
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << body;
    }
  }
}

TEST(ChatCompletionResponseReader, ErrorsNameTheProblemAndItsPosition) {
  auto missing = ChatCompletionResponse::deserialize("{\n  \"id\": 1\n}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("missing field `choices` at line 3 column ")) << missing.error().message;
  auto wrong = ChatCompletionResponse::deserialize(R"({"choices":[{"message":{"content":5}}]})");
  ASSERT_FALSE(wrong);
  // Column 35 is the digit itself, counted from 1: {"choices":[ takes 12 characters, and
  // {"message": and {"content": take 11 each, 34 in all.
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected a string at line 1 column 35");
}

TEST(ChatCompletionResponseReader, AcceptsThePositionalForm) {
  // From the outside in, the brackets are the response, its list of choices, one choice and that
  // choice's message.
  auto r = ChatCompletionResponse::deserialize(R"([[[["hi"],"length"]]])");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].message.content, "hi");
  EXPECT_EQ(r->choices[0].finish_reason, "length");
}

TEST(AnthropicResponseReader, ReadsBlocksByTheirTag) {
  using V = AnthropicContentBlock::Variant;
  // The second block has `text` before `type`, and the third has a number as `text`, which passes
  // because its tag is not "text". The last two are positional, the final one with more items than
  // a text block may have.
  auto r = AnthropicMessagesResponse::deserialize(
      R"({"id":"msg","content":[{"type":"thinking","thinking":"...","signature":{"a":[1]}},)"
      R"({"text":"A","type":"text","citations":null},{"type":"Text","text":5},)"
      R"(["text","B"],["tool_use",1,2,3]],"stop_reason":"end_turn","usage":{}})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->content.size(), 5u);
  EXPECT_EQ(r->content[0].variant, V::Other);
  EXPECT_EQ(r->content[1].variant, V::Text);
  EXPECT_EQ(r->content[1].text, "A");
  EXPECT_EQ(r->content[2].variant, V::Other);  // the tag is case-sensitive
  EXPECT_EQ(r->content[3].variant, V::Text);
  EXPECT_EQ(r->content[3].text, "B");
  EXPECT_EQ(r->stop_reason, "end_turn");
  // The two Text blocks, at indexes 1 and 3, are joined across the ignored one between them. The
  // response is moved from here, so the checks on it come first.
  EXPECT_EQ(anthropic_response_text(std::move(*r)), "AB");

  auto no_stop = AnthropicMessagesResponse::deserialize(R"({"content":[]})");
  ASSERT_TRUE(no_stop);
  EXPECT_EQ(no_stop->stop_reason, std::nullopt);
}

TEST(AnthropicResponseReader, RefusesMalformedBlocksAndBodies) {
  // The entry with two good text blocks before a bad one shows that a single bad block refuses the
  // whole body; no partial answer is returned.
  const char* bad[] = {
      R"({"stop_reason":"end_turn"})",                            // no content
      R"({"content":null})",
      R"({"content":[{"text":"A"}]})",                            // block without type
      R"({"content":[{"type":5,"text":"A"}]})",                   // type not a string
      R"({"content":[{"type":"text"}]})",                         // text block without text
      R"({"content":[{"type":"text","text":null}]})",
      R"({"content":[{"type":"text","text":"a","text":"b"}]})",
      R"({"content":[{"type":"text","type":"text","text":"a"}]})",
      R"({"content":[[]]})",                                      // positional block without tag
      R"({"content":["text"]})",                                  // block that is no object
      R"({"content":[{"type":"text","text":"ok"},{"type":"text","text":"ok"},{"type":"text"}]})",
      R"({"content":[]}})",
  };
  for (const char* body : bad) {
    EXPECT_FALSE(AnthropicMessagesResponse::deserialize(body)) << body;
  }
}

}  // namespace
}  // namespace vumo::llm
