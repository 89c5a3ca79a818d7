// The Anthropic Messages exchange against a loopback endpoint.
#include <gtest/gtest.h>

#include "llm_client/anthropic_messages.h"
#include "tests/llm_client/fake_llm_server.h"
#include "tests/support/loopback_server.h"

namespace vumo::llm {
namespace {

using testing::FakeLlmServer;

// Checks how one user prompt is sent to an Anthropic endpoint and how the reply becomes a text, no
// text or an error. A test first queues a scripted response on the loopback server, then calls
// send(), then inspects the answer and the requests the server recorded. GoogleTest builds a new
// fixture, and so a new server, for each test, so scripts and recordings don't carry over. The
// connection failure test goes around the server and dials a closed port instead.
class AnthropicMessagesTest : public ::testing::Test {
 protected:
  // The base URL ends in two slashes on purpose: "/v1//" has to reach the server as
  // "/v1/messages", so trimming is exercised by each call.
  LlmAnswer send(std::string_view key = "sk-ant") {
    LlmProvider p{.id = "anthropic", .base_url = server.url("/v1//"), .api_format = ApiFormat::Anthropic};
    return send_anthropic_message(p, key, "claude-x", "prompt \u00fc");
  }
  FakeLlmServer server;
};

TEST_F(AnthropicMessagesTest, SendsOneUserMessageWithTheKeyHeaders) {
  server.push_json(200, R"({"content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn"})");
  auto answer = send();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "hi");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/messages");
  // Compared as bytes, so member order counts and the non-ASCII letter must travel as itself, not
  // as a JSON escape.
  EXPECT_EQ(requests[0].body,
            "{\"model\":\"claude-x\",\"max_tokens\":4096,\"messages\":[{\"role\":\"user\",\"content\":\"prompt \u00fc\"}]}");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
}

TEST_F(AnthropicMessagesTest, EmptyKeyStillSendsTheRequestWithoutCredentials) {
  server.push_json(401, R"({"type":"error","error":{"type":"authentication_error"}})");
  auto answer = send("");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            R"(API request failed with status 401 Unauthorized: {"type":"error","error":{"type":"authentication_error"}})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // An empty key drops the version header along with the key header, yet the request still goes
  // out and the 401 comes back as the error.
  EXPECT_FALSE(requests[0].has_header("x-api-key"));
  EXPECT_FALSE(requests[0].has_header("anthropic-version"));
}

TEST_F(AnthropicMessagesTest, TurnsAnswersIntoOneText) {
  struct Case {
    int status;
    const char* body;
    // Two levels of result: nullopt here with an empty error means the call succeeded but held no
    // text, as with an empty content array.
    std::optional<std::string> answer;
    std::string error;
  };
  // Text blocks are joined without a separator and other block types are skipped, so "hm", "A",
  // "B" gives "AB". A max_tokens stop discards the partial text.
  const Case cases[] = {
      {200,
       R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"A"},{"type":"text","text":"B"}]})",
       "AB", ""},
      {200, R"({"content":[],"stop_reason":"end_turn"})", std::nullopt, ""},
      {200, R"({"content":[{"type":"text","text":"cut"}],"stop_reason":"max_tokens"})", std::nullopt,
       "Response was truncated at the 4096 token limit"},
      {529, R"({"type":"error","error":{"type":"overloaded_error"}})", std::nullopt,
       R"(API request failed with status 529 <unknown status code>: {"type":"error","error":{"type":"overloaded_error"}})"},
      {200, "<html>gateway</html>", std::nullopt,
       "Failed to parse API response (kind: decode): error decoding response body"},
  };
  for (const Case& c : cases) {
    server.push_json(c.status, c.body);
    auto answer = send();
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.body << ": " << answer.error();
      EXPECT_EQ(*answer, c.answer) << c.body;
    } else {
      ASSERT_FALSE(answer) << c.body;
      EXPECT_EQ(answer.error(), c.error);
    }
  }
}

TEST_F(AnthropicMessagesTest, ClosedPortGivesTheConnectErrorText) {
  const int closed_port = vumo::testing::closed_loopback_port();
  LlmProvider p{.id = "anthropic", .base_url = "http://127.0.0.1:" + std::to_string(closed_port),
                .api_format = ApiFormat::Anthropic};
  auto answer = send_anthropic_message(p, "k", "m", "u");
  ASSERT_FALSE(answer);
  // Only the prefix is compared, because the cause after it depends on the platform.
  EXPECT_TRUE(answer.error().starts_with("HTTP request failed (kind: connect, request, url: http://127.0.0.1:" +
                                         std::to_string(closed_port) + "/messages): caused by: "))
      << answer.error();
}

}  // namespace
}  // namespace vumo::llm
