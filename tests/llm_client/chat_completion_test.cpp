// The chat completion exchange against a loopback endpoint.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "llm_client/chat_completion.h"
#include "llm_client/http_client.h"
#include "tests/llm_client/fake_llm_server.h"
#include "tests/support/loopback_server.h"

namespace vumo::llm {
namespace {

using testing::FakeLlmServer;
using testing::ScriptedResponse;

// Drives the chat completion client end to end: request bytes and headers, the field that turns
// reasoning off, the retry when an endpoint refuses that field, and the mapping of replies and
// failures to a text or an error. Tests queue responses on a loopback server in the order they
// will be consumed, send, then read back the recorded requests. Refusals outlive a single test, so
// base paths are chosen to keep tests apart. The last test leaves the server out and checks that
// concurrent callers get the same HTTP client.
constexpr const char* kOk = R"({"choices":[{"message":{"content":"done"},"finish_reason":"stop"}]})";

nlohmann::json body_of(const testing::RecordedRequest& r) { return nlohmann::json::parse(r.body); }

// Covers the three spellings the client may use, so a negative result means that reasoning was not
// mentioned in any form.
bool has_reasoning_field(const testing::RecordedRequest& r) {
  auto body = body_of(r);
  return body.contains("reasoning_effort") || body.contains("reasoning") || body.contains("thinking");
}

class ChatCompletionTest : public ::testing::Test {
 protected:
  // Each test gets its own base path: the remembered refusals are process-wide.
  LlmProvider provider(const std::string& id = "custom") const {
    // The test name becomes the path, and the three trailing slashes must vanish: a test named T
    // is expected to post to "/T/chat/completions".
    return {.id = id, .base_url = server.url("/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "///")};
  }
  // Passing false for allow_reasoning_off keeps the reasoning field out, which also rules out the
  // retry. Tests about replies use that to get exactly one request per queued response.
  LlmAnswer send(const LlmProvider& p, bool allow_reasoning_off = true, std::string_view key = "sk-test") {
    return send_chat_completion(
        {.provider = p, .api_key = key, .model = "m1", .user_content = "hello", .allow_reasoning_off = allow_reasoning_off});
  }

  FakeLlmServer server;
};

TEST_F(ChatCompletionTest, StructuredRequestHasExactBytesAndHeaders) {
  server.push_json(200, kOk);
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  // In nlohmann::json a braced list whose elements are all pairs starting with a string becomes an
  // object, hence the double braces. The single string given to "required" below becomes a
  // one-element array.
  schema["properties"] = {{"transcription", {{"type", "string"}, {"description", "d"}}}};
  schema["required"] = {"transcription"};
  schema["additionalProperties"] = false;
  LlmProvider p = provider();
  auto answer = send_chat_completion({.provider = p,
                                      .api_key = "sk-test",
                                      .model = " m1 ",
                                      .user_content = "h\u00e9llo \"you\"\n",
                                      .system_prompt = "Fix it",
                                      .output_schema = std::make_shared<const nlohmann::json>(schema),
                                      .allow_reasoning_off = true});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "done");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/StructuredRequestHasExactBytesAndHeaders/chat/completions");
  // The outer members are expected in a fixed order, model first, while the schema's own keys come
  // out sorted: additionalProperties was set last but is printed first, because nlohmann::json
  // keeps object keys in sorted order. The model name keeps its surrounding spaces.
  EXPECT_EQ(requests[0].body,
            R"({"model":" m1 ","messages":[{"role":"system","content":"Fix it"},)"
            "{\"role\":\"user\",\"content\":\"h\u00e9llo \\\"you\\\"\\n\"}],\"stream\":false,"
            R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output","strict":true,)"
            R"("schema":{"additionalProperties":false,"properties":{"transcription":{"description":"d","type":"string"}},)"
            R"("required":["transcription"],"type":"object"}}},"reasoning_effort":"none"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("User-Agent"), "Vumo/1.0 (+https://vumo.app)");
  EXPECT_EQ(requests[0].header("Referer"), "https://vumo.app");
  EXPECT_EQ(requests[0].header("X-Title"), "Vumo");
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
}

// The 422 triggers a second request without the field, and its success is what makes the refusal
// stick. The next send must then leave the field out from the start.
TEST_F(ChatCompletionTest, RejectedReasoningFieldIsRetriedOnceAndRemembered) {
  server.push_json(422, R"({"error":"unknown field reasoning_effort"})");
  server.push_json(200, kOk);
  LlmProvider p = provider();
  auto first = send(p);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "done");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(body_of(requests[0])["reasoning_effort"], "none");
  EXPECT_FALSE(has_reasoning_field(requests[1]));
  // The retry may differ in the reasoning field, but the conversation must be unchanged.
  EXPECT_EQ(body_of(requests[1])["messages"], body_of(requests[0])["messages"]);

  // Same endpoint and model, base URL spelled without the slashes: one request, no field.
  server.push_json(200, kOk);
  // The refusal has to be found again under the trimmed URL, so the lookup can't depend on how
  // many slashes the user typed.
  p.base_url = std::string(trim_trailing_slashes(p.base_url));
  ASSERT_TRUE(send(p));
  requests = server.requests();
  // Two requests from the first send plus one now. A forgotten refusal would show up as a
  // reasoning field in the third request.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(has_reasoning_field(requests[2]));
}

TEST_F(ChatCompletionTest, FailedRetryReportsTheRetryBodyAndRemembersNothing) {
  server.push_json(400, "first refusal");
  server.push_json(400, "second refusal");
  LlmProvider p = provider();
  auto answer = send(p);
  ASSERT_FALSE(answer);
  // When both attempts fail, the second body is reported and "first refusal" is dropped.
  EXPECT_EQ(answer.error(), "API request failed with status 400 Bad Request: second refusal");

  server.push_json(200, kOk);
  ASSERT_TRUE(send(p));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // A retry that also fails doesn't show that the field was to blame, so the following send tries
  // it again.
  EXPECT_TRUE(has_reasoning_field(requests[2]));
}

// A retry needs both a request that carried the field and a status that suggests a refusal. The
// 400 lacks the first condition and the 500 lacks the second, so each costs one request.
TEST_F(ChatCompletionTest, NoRetryWithoutAReasoningFieldOrForOtherStatuses) {
  server.push_json(400, "bad");
  auto without = send(provider(), /*allow_reasoning_off=*/false);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "API request failed with status 400 Bad Request: bad");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(has_reasoning_field(server.requests()[0]));

  server.push_json(500, "boom");
  auto server_error = send(provider());
  ASSERT_FALSE(server_error);
  EXPECT_EQ(server_error.error(), "API request failed with status 500 Internal Server Error: boom");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ChatCompletionTest, ReasoningFormFollowsTheProvider) {
  struct Case {
    std::string id;
    std::string path;  // the base URL text is searched for the DeepSeek host anywhere
    const char* member;
  };
  // The host match ignores case and wins over the provider id, as the second row shows. The id
  // match is case-sensitive: "OpenRouter" falls through to the general reasoning_effort form.
  const Case cases[] = {
      {"custom", "/x/API.DEEPSEEK.COM/v1", "thinking"},
      {"openrouter", "/x/api.deepseek.com", "thinking"},
      {"openrouter", "/x/or", "reasoning"},
      {"OpenRouter", "/x/or2", "reasoning_effort"},
  };
  for (const Case& c : cases) {
    server.push_json(200, kOk);
    LlmProvider p{.id = c.id, .base_url = server.url(c.path)};
    ASSERT_TRUE(send(p)) << c.id;
    auto body = body_of(server.requests().back());
    EXPECT_TRUE(body.contains(c.member)) << c.id << " " << c.path << " " << body.dump();
    // The bools add up as integers, so a sum of 1 proves that the forms exclude each other.
    int fields = body.contains("thinking") + body.contains("reasoning") + body.contains("reasoning_effort");
    EXPECT_EQ(fields, 1) << body.dump();
  }
  // Each case made a single request, so request indexes equal case indexes: 0 is the first
  // DeepSeek row and 2 the plain openrouter row.
  auto thinking = body_of(server.requests()[0])["thinking"];
  EXPECT_EQ(thinking.dump(), R"({"type":"disabled"})");
  // The substring runs to the end of the body, so this also pins the field as the last member; the
  // final brace closes the body itself.
  EXPECT_EQ(server.requests()[2].body.substr(server.requests()[2].body.find("\"reasoning\"")),
            R"("reasoning":{"effort":"none","exclude":true}})");
}

TEST_F(ChatCompletionTest, ReadsOnlyTheFirstChoice) {
  struct Case {
    const char* body;
    std::optional<std::string> answer;
    std::string error;
  };
  // A first choice without content yields no text even when a second choice has some. A "length"
  // finish discards the text, but "content_filter" keeps it. An empty choices array is a valid
  // reply without text, whereas a missing one is a decode error.
  const Case cases[] = {
      {R"({"choices":[]})", std::nullopt, ""},
      {R"({"choices":[{"message":{}},{"message":{"content":"second"}}]})", std::nullopt, ""},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt, ""},
      {R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})", std::nullopt,
       "Response was truncated at the provider's output token limit"},
      {R"({"choices":[{"message":{"content":"ok"},"finish_reason":"content_filter"}]})", "ok", ""},
      {"this is not json", std::nullopt, "Failed to parse API response (kind: decode): error decoding response body"},
      {R"({"result":"no choices"})", std::nullopt,
       "Failed to parse API response (kind: decode): error decoding response body"},
  };
  for (const Case& c : cases) {
    server.push_json(200, c.body);
    auto answer = send(provider(), false);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.body << ": " << answer.error();
      EXPECT_EQ(*answer, c.answer) << c.body;
    } else {
      ASSERT_FALSE(answer) << c.body;
      EXPECT_EQ(answer.error(), c.error);
    }
  }
}

TEST_F(ChatCompletionTest, TransportFailuresBecomeOneErrorText) {
  const int closed_port = vumo::testing::closed_loopback_port();
  LlmProvider closed{.id = "custom", .base_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/"};
  auto refused = send(closed);
  ASSERT_FALSE(refused);
  std::string prefix = "HTTP request failed (kind: connect, request, url: http://127.0.0.1:" +
                       std::to_string(closed_port) + "/v1/chat/completions): caused by: ";
  EXPECT_TRUE(refused.error().starts_with(prefix)) << refused.error();

  // An empty base URL fails while the request is being built, so the error kind is "builder"
  // rather than "connect".
  LlmProvider empty{.id = "custom", .base_url = ""};
  auto builder = send(empty);
  ASSERT_FALSE(builder);
  EXPECT_TRUE(builder.error().starts_with("HTTP request failed (kind: builder")) << builder.error();

  // A body cut short on a success status cannot be parsed.
  server.push({.status = 200, .body = kOk, .send_only = 10});
  auto truncated = send(provider(), false);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().starts_with("Failed to parse API response (kind: body")) << truncated.error();
}

TEST_F(ChatCompletionTest, RedirectsAreNotFollowed) {
  // The redirect target is this same server, so a client that followed it would leave a second
  // recorded request and fail the count below.
  server.push({.status = 307, .body = "moved", .content_type = "text/plain",
               .headers = {{"Location", server.url("/elsewhere/chat/completions")}}});
  auto answer = send(provider(), false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "API request failed with status 307 Temporary Redirect: moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ChatCompletionTest, ErrorBodiesAreBoundedAndNeverEchoTheKey) {
  // The key sits at the front, inside the part of the body that is kept, so its absence must come
  // from redaction and not from the cut. The filler pushes the body past 10000 bytes, against a
  // message limit of under 2200.
  std::string body = "Incorrect API key provided: sk-secret-123. " + std::string(10000, 'x');
  server.push({.status = 401, .body = body, .content_type = "text/plain"});
  auto answer = send(provider(), false, "sk-secret-123");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().find("sk-secret-123"), std::string::npos);
  EXPECT_TRUE(answer.error().starts_with("API request failed with status 401 Unauthorized: "
                                         "Incorrect API key provided: [redacted]. xxx"));
  EXPECT_LT(answer.error().size(), 2200u);
}

TEST_F(ChatCompletionTest, AnAnswerPastTheReadBoundIsRefusedWithoutReadingItAll) {
  const LlmProvider p = provider();
  // The part shared by the three refusals below. Only the words in front differ, depending on
  // whether a success or an error body was being read.
  const std::string too_long = fmt::format(
      "(kind: body, url: {}/chat/completions): caused by: the answer is longer than {} bytes",
      server.url("/AnAnswerPastTheReadBoundIsRefusedWithoutReadingItAll"), kMaxLlmResponseBytes);
  constexpr std::size_t kFiller = 64 * 1024 * 1024;

  // A stated length past the bound: refused at the head.
  server.push({.status = 200, .body = std::string(kMaxLlmResponseBytes + 1, ' ')});
  auto stated = send(p, false);
  ASSERT_FALSE(stated);
  EXPECT_EQ(stated.error(), "Failed to parse API response " + too_long);

  // No stated length: reading stops at the bound, long before the end.
  server.push({.status = 200, .stream_filler = kFiller});
  auto streamed = send(p, false);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), "Failed to parse API response " + too_long);
  // Data already in socket buffers counts as streamed, so the check allows half of the 64 MiB, 32
  // MiB, instead of demanding a stop at the exact bound.
  EXPECT_LT(server.bytes_streamed(), kFiller / 2);

  // An error answer's body is bounded the same way.
  server.push({.status = 503, .stream_filler = kFiller});
  auto failed = send(p, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "API request failed with status 503 Service Unavailable: Failed to read API error response " +
                                too_long);

  // Up to the bound an answer is read whole.
  const std::string content(kMaxLlmResponseBytes - 200, 'a');
  server.push_json(200, nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump());
  auto whole = send(p, false);
  // Cuts the printed error so that a failure can't flood the test output.
  ASSERT_TRUE(whole) << whole.error().substr(0, 200);
  EXPECT_EQ(*whole, content);
}

TEST_F(ChatCompletionTest, CancellingAbandonsAHangingRequest) {
  server.push({.status = 200, .body = kOk, .hang = true});
  LlmCallOptions options;
  // The thread captures a copy of the token, and cancelling that copy must reach the one in the
  // options. The 50 ms delay gives the request time to be under way before it is cancelled.
  std::jthread canceller([token = options.cancel] {
    token.wait_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  LlmProvider p = provider();
  auto started = std::chrono::steady_clock::now();
  auto answer = send_chat_completion(
      {.provider = p, .api_key = "", .model = "m1", .user_content = "u"}, options);
  EXPECT_FALSE(answer);
  // The limit is generous for slow machines; it only has to tell a cancelled call from one that
  // waits on the hanging response.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  server.release();
}

TEST(LlmHttpClient, ConcurrentFirstCallersShareOneClient) {
  LlmProvider p{.id = "custom", .base_url = "http://127.0.0.1:1"};
  // Sized before the threads start and not resized later. Each thread writes only its own element,
  // so no lock is needed.
  std::vector<const void*> seen(8);
  {
    // The inner scope ends by joining the threads, which must happen before the results are read
    // below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The index is captured by value because the loop variable changes while earlier threads are
      // still running.
      threads.emplace_back([&, i] {
        auto client = build_llm_http_client(p, "k");
        seen[i] = client ? client->client : nullptr;
      });
    }
  }
  for (const void* c : seen) {
    // Needed beside the equality check: if each build had failed, the pointers would all be null
    // and still compare equal.
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(c, seen[0]);
  }
}

}  // namespace
}  // namespace vumo::llm
