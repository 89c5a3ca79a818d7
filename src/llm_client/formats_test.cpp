/*
 * Compares the serialized requests with their exact expected text, so a change in member order,
 * spacing or escaping fails a test. It also checks how the text of an Anthropic response is joined
 * from its blocks.
 */
#include "llm_client/formats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vumo::llm {
namespace {

// Plain nlohmann::json keeps object members sorted by key, so the order of the assignments below
// does not reach the output.
std::shared_ptr<const nlohmann::json> sample_schema() {
  // Built in a different order from the one it is written in.
  nlohmann::json schema;
  schema["type"] = "object";
  schema["properties"] = {{"transcription",
                           {{"type", "string"}, {"description", "The cleaned and processed transcription text"}}}};
  // The braces must yield a one-element array and not a bare string; the expected text below has
  // ["transcription"].
  schema["required"] = {"transcription"};
  schema["additionalProperties"] = false;
  return std::make_shared<const nlohmann::json>(std::move(schema));
}

TEST(ChatCompletionRequestWriter, WritesMembersInTheirFixedOrder) {
  ChatCompletionRequest request{
      .model = "m",
      .messages = {{"system", "Fix \"this\""}, {"user", "gr\u00fc\u00df dich\n"}},
      .response_format = ResponseFormat{"json_schema", {"transcription_output", true, sample_schema()}},
      .reasoning_effort = "none"};
  EXPECT_EQ(request.serialize(),
            R"({"model":"m","messages":[{"role":"system","content":"Fix \"this\""},)"
            "{\"role\":\"user\",\"content\":\"gr\u00fc\u00df dich\\n\"}],\"stream\":false,"
            R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output",)"
            R"("strict":true,"schema":{"additionalProperties":false,"properties":{"transcription":)"
            R"({"description":"The cleaned and processed transcription text","type":"string"}},)"
            R"("required":["transcription"],"type":"object"}}},"reasoning_effort":"none"})");
}

TEST(ChatCompletionRequestWriter, WritesEachReasoningFormAndOmitsAbsentMembers) {
  ChatCompletionRequest plain{.model = "m", .messages = {{"user", "u"}}};
  EXPECT_EQ(plain.serialize(), R"({"model":"m","messages":[{"role":"user","content":"u"}],"stream":false})");

  // Each variant starts as a copy of `plain` and sets one member, so the expected text differs
  // only in its tail.
  ChatCompletionRequest openrouter = plain;
  openrouter.reasoning = ReasoningConfig{"none", true};
  EXPECT_EQ(openrouter.serialize(),
            R"({"model":"m","messages":[{"role":"user","content":"u"}],"stream":false,)"
            R"("reasoning":{"effort":"none","exclude":true}})");

  ChatCompletionRequest deepseek = plain;
  // A braced list of pairs that start with a string becomes an object, here {"type":"disabled"}.
  deepseek.thinking = std::make_shared<const nlohmann::json>(nlohmann::json{{"type", "disabled"}});
  EXPECT_EQ(deepseek.serialize(),
            R"({"model":"m","messages":[{"role":"user","content":"u"}],"stream":false,)"
            R"("thinking":{"type":"disabled"}})");
}

TEST(AnthropicMessagesRequestWriter, WritesMaxTokensAsANumber) {
  // Leaves max_tokens unset, so the 4096 expected below is the struct's default.
  AnthropicMessagesRequest request{.model = "claude", .messages = {{"user", "p"}}};
  EXPECT_EQ(request.serialize(),
            R"({"model":"claude","max_tokens":4096,"messages":[{"role":"user","content":"p"}]})");
}

TEST(AnthropicResponseText, JoinsTextBlocksAndSkipsOthers) {
  using V = AnthropicContentBlock::Variant;
  AnthropicMessagesResponse mixed{.content = {{V::Other, ""}, {V::Text, "A"}, {V::Text, "B"}}};
  EXPECT_EQ(anthropic_response_text(mixed), "AB");
  // The remaining cases have no usable text for three different reasons: only an ignored block, no
  // blocks at all, and a Text block that is empty.
  EXPECT_EQ(anthropic_response_text({.content = {{V::Other, ""}}}), std::nullopt);
  EXPECT_EQ(anthropic_response_text({}), std::nullopt);
  EXPECT_EQ(anthropic_response_text({.content = {{V::Text, ""}}}), std::nullopt);
}

}  // namespace
}  // namespace vumo::llm
