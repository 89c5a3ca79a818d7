// The post-processing step against a loopback endpoint: every way it can end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "actions/post_process.h"
#include "tests/llm_client/fake_llm_server.h"

namespace vumo::actions {
namespace {

using testing::FakeLlmServer;
using Outcome = PostProcessOutcome;

// Runs post_process_transcription against a scripted loopback server and compares the outcome, and
// in many tests the recorded requests or the captured stderr too, with what the case calls for.
// The fixture's config() builds a complete configuration whose selected provider points at that
// server; a test changes one part, queues answers, makes the call and reads the requests back by
// index. Answers are used up in the order queued, one per request, and a request that finds the
// queue empty gets a 500, so the queue has to match the exchanges a case makes. chat_answer wraps
// text as a chat-completion body, while Messages bodies are written out in the tests.
std::string chat_answer(const std::string& content) {
  nlohmann::json body = {{"choices", {{{"message", {{"content", content}}}, {"finish_reason", "stop"}}}}};
  return body.dump();
}

class PostProcessTest : public ::testing::Test {
 protected:
  // A complete configuration; each test breaks the part it is about.
  PostProcessConfig config(bool structured = false, llm::ApiFormat format = llm::ApiFormat::OpenAi) {
    PostProcessConfig c;
    c.provider_id = "local";
    // The unused provider comes first, so a lookup that took the first entry instead of matching
    // provider_id would go to port 1. It also means that tests edit providers[1]. The running
    // test's name is part of the second URL, which gives each test its own path.
    c.providers = {{.id = "other", .base_url = "http://127.0.0.1:1"},
                   {.id = "local",
                    .base_url = server.url("/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())),
                    .supports_structured_output = structured,
                    .api_format = format}};
    c.models = {{"local", "model-a"}};
    c.api_keys = {{"local", "sk-local"}};
    c.prompts = {{"p1", "Clean this up:\n${output}"}};
    c.selected_prompt_id = "p1";
    return c;
  }
  // The index counts over all calls the test has made so far. at() throws when there are too few
  // requests and parse() when the body isn't JSON, so a wrong index can't pass unnoticed.
  nlohmann::json request_body(std::size_t i) const { return nlohmann::json::parse(server.requests().at(i).body); }

  // gtest builds a new fixture object for each test, so the script and the recorded requests start
  // empty and index 0 is the test's own first request.
  FakeLlmServer server;
};

// Each case spoils one thing in a fresh configuration. No answer is queued, and a request would be
// met with a 500 and fail as well, so the outcome alone proves little; the empty request list at
// the end shows that the failure came before any exchange.
TEST_F(PostProcessTest, PreconditionsFailWithoutAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(PostProcessConfig&)> breakage;
    Outcome outcome;
  };
  const Case cases[] = {
      {"no provider", [](PostProcessConfig& c) { c.provider_id = "missing"; }, Outcome::failed()},
      {"provider id differs in case", [](PostProcessConfig& c) { c.provider_id = "Local"; }, Outcome::failed()},
      {"no model entry", [](PostProcessConfig& c) { c.models.clear(); }, Outcome::failed()},
      {"blank model", [](PostProcessConfig& c) { c.models["local"] = "  "; }, Outcome::failed()},
      {"no prompt selected", [](PostProcessConfig& c) { c.selected_prompt_id.reset(); }, Outcome::failed()},
      {"prompt not found", [](PostProcessConfig& c) { c.selected_prompt_id = "p9"; }, Outcome::failed()},
      {"blank prompt", [](PostProcessConfig& c) { c.prompts[0].prompt = " \n\t"; }, Outcome::failed()},
      {"apple intelligence, structured",
       [](PostProcessConfig& c) {
         // Provider and selection are renamed together and the model map is re-keyed, so the
         // lookups by id still succeed and it is this id with structured output that fails. The
         // API key stays under "local", which is no reason to fail: the reasoning test renames its
         // provider in the same way and succeeds.
         c.providers[1].id = c.provider_id = "apple_intelligence";
         c.models = {{"apple_intelligence", "m"}};
       },
       Outcome::failed()},
  };
  for (const Case& c : cases) {
    PostProcessConfig cfg = config(/*structured=*/true);
    c.breakage(cfg);
    EXPECT_EQ(post_process_transcription(cfg, "some words"), c.outcome) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PostProcessTest, EmptyTranscriptionIsSkippedEvenWithoutAProvider) {
  // With a default-constructed configuration the result is still skipped and not failed, so the
  // text is judged before the configuration. U+3000 is the ideographic space: blank covers Unicode
  // white space too, not just ASCII.
  PostProcessConfig empty;
  EXPECT_EQ(post_process_transcription(empty, " \n \u3000"), Outcome::skipped());
  EXPECT_EQ(post_process_transcription(config(), ""), Outcome::skipped());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PostProcessTest, LegacyModeSubstitutesThePlaceholderAndCleansTheAnswer) {
  PostProcessConfig cfg = config();
  cfg.prompts[0].prompt = "A ${output} B ${output}";
  // Three clean-up rules meet in this answer: the think block goes together with the white space
  // around it, the zero-width space goes, and the two trailing spaces stay, which leaves "Word  ".
  server.push_json(200, chat_answer(" \n<think>reasoning</think>\n\nWord\u200b  "));
  // The transcription itself contains the placeholder. It has to come out unexpanded in both
  // places, so text that was put in must not be searched again.
  EXPECT_EQ(post_process_transcription(cfg, "x${output}y"), Outcome::processed("Word  "));
  auto body = request_body(0);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"], "A x${output}y B x${output}y");
  EXPECT_FALSE(body.contains("response_format"));
  EXPECT_EQ(body["model"], "model-a");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-local");

  // Without the placeholder the prompt goes alone; an answer of zero-width
  // characters only is an empty processed text.
  cfg.prompts[0].prompt = "Just this";
  server.push_json(200, chat_answer("\u200b\ufeff"));
  EXPECT_EQ(post_process_transcription(cfg, "words"), Outcome::processed(""));
  EXPECT_EQ(request_body(1)["messages"][0]["content"], "Just this");
}

// Ids are matched with their case, so "Custom" and "OPENROUTER" get no switch. Either of two field
// names counts as the switch, which leaves open which one a provider is sent.
TEST_F(PostProcessTest, ReasoningSwitchOffOnlyForOpenRouterAndCustom) {
  const std::pair<std::string, bool> cases[] = {{"custom", true}, {"openrouter", true}, {"Custom", false},
                                                {"OPENROUTER", false}, {"local", false}};
  for (const auto& [id, allowed] : cases) {
    PostProcessConfig cfg = config();
    // The id and the selection must stay equal and the model map must follow them, or the call
    // would fail as a precondition and send nothing.
    cfg.providers[1].id = cfg.provider_id = id;
    cfg.providers[1].base_url += "/" + id;
    cfg.models = {{id, "m"}};
    server.push_json(200, chat_answer("ok"));
    ASSERT_EQ(post_process_transcription(cfg, "w"), Outcome::processed("ok")) << id;
    // Requests of earlier passes stay recorded, so the one just made is at the back.
    auto body = nlohmann::json::parse(server.requests().back().body);
    bool sent = body.contains("reasoning_effort") || body.contains("reasoning");
    EXPECT_EQ(sent, allowed) << id;
  }
}

TEST_F(PostProcessTest, StructuredAttemptSendsPromptAsSystemAndReadsTheObject) {
  PostProcessConfig cfg = config(/*structured=*/true);
  // The placeholder and the outer white space are stripped, leaving "Fix the grammar." as the
  // system message. The transcription travels as the second message, with its own spaces
  // untouched.
  cfg.prompts[0].prompt = "   Fix the grammar.\n${output}\n";
  // The object is found behind a think block, its additional key is ignored, and the zero-width
  // joiner is removed from the field's text just as in legacy mode.
  server.push_json(200, chat_answer("<think>plan</think>\n {\"transcription\":\"Fixed\u200d text.\",\"extra\":1}"));
  EXPECT_EQ(post_process_transcription(cfg, " raw words "), Outcome::processed("Fixed text."));
  auto body = request_body(0);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], "Fix the grammar.");
  EXPECT_EQ(body["messages"][1]["content"], " raw words ");
  // nlohmann::json keeps object keys sorted, so dump() gives one fixed text and a single
  // comparison covers the whole schema, with "required" and "additionalProperties".
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"].dump(),
            R"({"additionalProperties":false,"properties":{"transcription":{"description":)"
            R"("The cleaned and processed transcription text","type":"string"}},"required":["transcription"],)"
            R"("type":"object"})");
}

TEST_F(PostProcessTest, StructuredAnswersThatAreNotTheObject) {
  struct Case {
    std::string answer;
    Outcome outcome;
  };
  // The first and the last answer both fail to parse as JSON but end differently: prose is
  // delivered, while text that opens as an object and breaks off is refused.
  const Case cases[] = {
      // Plain prose instead of JSON is still the model's text.
      {"<think>x</think> Just\u200b prose", Outcome::processed("Just prose")},
      // A bare JSON string gives its value.
      {R"("Only the string")", Outcome::processed("Only the string")},
      // Other JSON is never pasted as it stands.
      {R"({"transcription":5})", Outcome::failed()},
      {R"(["a","b"])", Outcome::failed()},
      {R"({"text":"wrong key"})", Outcome::failed()},
      {"42", Outcome::failed()},
      {R"({"transcription":"cut off)", Outcome::failed()},
  };
  for (const Case& c : cases) {
    server.push_json(200, chat_answer(c.answer));
    EXPECT_EQ(post_process_transcription(config(true), "words"), c.outcome) << c.answer;
  }
  // One request per case: none of these answers, the refused ones included, starts a legacy
  // attempt.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(PostProcessTest, StructuredExchangeErrorFallsBackToLegacyMode) {
  PostProcessConfig cfg = config(true);
  // The 400 uses up the structured attempt and the next answer serves the legacy one. That second
  // request drops response_format and carries the transcription inside the prompt instead of in a
  // message of its own.
  server.push_json(400, R"({"error":"response_format unsupported"})");
  server.push_json(200, chat_answer("legacy result"));
  EXPECT_EQ(post_process_transcription(cfg, "words"), Outcome::processed("legacy result"));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_FALSE(request_body(1).contains("response_format"));
  EXPECT_EQ(request_body(1)["messages"][0]["content"], "Clean this up:\nwords");

  // Both failing: the unprocessed transcription is delivered.
  server.push_json(400, "no");
  server.push_json(500, "still no");
  EXPECT_EQ(post_process_transcription(cfg, "words"), Outcome::failed());
  // The count covers both calls, with two requests each.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(PostProcessTest, FailuresAreLoggedInOrderWithoutSecretsOrText) {
  PostProcessConfig cfg = config(true);
  cfg.api_keys["local"] = "sk-very-secret";
  // The endpoint echoes the key, so redaction has to cover text that arrives from outside as well
  // as what the program writes itself.
  server.push_json(400, R"({"error":"bad key sk-very-secret"})");
  server.push_json(500, std::string(5000, 'e'));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(post_process_transcription(cfg, "my private dictation"), Outcome::failed());
  std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t warn = log.find("[WARN] Structured output failed for provider 'local': API request failed with status "
                              "400 Bad Request: {\"error\":\"bad key [redacted]\"}. Falling back to legacy mode.");
  std::size_t error = log.find("[ERROR] LLM post-processing failed for provider 'local': API request failed with "
                               "status 500 Internal Server Error: eee");
  // These are ASSERTs because of the order check that follows: npos is the largest size_t, so a
  // missing error line would otherwise count as coming after the warning.
  ASSERT_NE(warn, std::string::npos) << log;
  ASSERT_NE(error, std::string::npos) << log;
  EXPECT_LT(warn, error);
  EXPECT_EQ(log.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(log.find("private dictation"), std::string::npos);
  EXPECT_LT(log.size(), 3000u);  // the 5000-byte error body is cut
}

// The structured attempt goes to /chat/completions even for an Anthropic provider; api_format
// decides the path and the key header only for the legacy attempt that follows.
TEST_F(PostProcessTest, StructuredAnthropicProviderFallsBackToMessages) {
  PostProcessConfig cfg = config(true, llm::ApiFormat::Anthropic);
  server.push_json(404, "no chat completions here");
  server.push_json(200, R"({"content":[{"type":"text","text":"from messages"}]})");
  EXPECT_EQ(post_process_transcription(cfg, "words"), Outcome::processed("from messages"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].path.ends_with("/chat/completions"));
  EXPECT_TRUE(requests[1].path.ends_with("/messages"));
  EXPECT_EQ(requests[1].header("x-api-key"), "sk-local");
}

TEST_F(PostProcessTest, AnswersWithoutTextFail) {
  // Structured attempt without text: no legacy fallback.
  server.push_json(200, R"({"choices":[{"message":{"content":null}}]})");
  EXPECT_EQ(post_process_transcription(config(true), "words"), Outcome::failed());
  // The outcome can't show this by itself, since a fallback would find the queue empty, get a 500
  // and fail too. Only the count tells the two apart.
  EXPECT_EQ(server.requests().size(), 1u);

  server.push_json(200, R"({"choices":[]})");
  EXPECT_EQ(post_process_transcription(config(), "words"), Outcome::failed());

  // Text that is empty as received counts as no text, unlike the zero-width answer in the legacy
  // test, which still holds characters until the clean-up removes them.
  server.push_json(200, R"({"content":[{"type":"text","text":""}]})");
  EXPECT_EQ(post_process_transcription(config(false, llm::ApiFormat::Anthropic), "words"), Outcome::failed());

  // Legacy exchange errors of every sort.
  server.push_json(529, "overloaded");
  EXPECT_EQ(post_process_transcription(config(false, llm::ApiFormat::Anthropic), "words"), Outcome::failed());
  server.push_json(200, "not json at all");
  EXPECT_EQ(post_process_transcription(config(), "words"), Outcome::failed());
  // There is text here, but finish_reason "length" marks it as cut short, and a partial rewrite is
  // not delivered.
  server.push_json(200, R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})");
  EXPECT_EQ(post_process_transcription(config(), "words"), Outcome::failed());
}

TEST_F(PostProcessTest, AnAnswerFarLongerThanAnyRewriteFails) {
  const std::string dictation = "meet me at the station at seven";  // 31 bytes
  const std::string long_dictation(40 * 1024, 'w');                  // its limit: four times its length
  // The cases fit a limit of 64 KiB or four times the transcription, whichever is larger, with the
  // limit itself allowed. Four times 31 bytes is 124, so 64 KiB applies; four times 40 KiB is 160
  // KiB, so 163840 bytes pass and 163841 fail.
  const struct Case {
    const char* name;
    bool structured;
    const std::string* transcription;
    std::size_t answer_bytes;
    bool delivered;
  } cases[] = {
      {"5 MiB for a short dictation", false, &dictation, 5 * 1024 * 1024, false},
      {"5 MiB in the structured field", true, &dictation, 5 * 1024 * 1024, false},
      {"64 KiB for a short dictation", false, &dictation, 64 * 1024, true},
      {"one byte more", false, &dictation, 64 * 1024 + 1, false},
      {"four times a long dictation", false, &long_dictation, 160 * 1024, true},
      {"more than four times a long dictation", true, &long_dictation, 160 * 1024 + 1, false},
  };
  for (const Case& c : cases) {
    const std::string answer(c.answer_bytes, 'a');
    // In structured mode answer_bytes measures the text of the field, not the message around it,
    // which is longer by the JSON wrapping.
    server.push_json(200, chat_answer(c.structured ? nlohmann::json{{"transcription", answer}}.dump() : answer));
    // Requests add up over the cases, so the check below compares against the count taken just
    // before the call.
    const std::size_t before = server.requests().size();
    ::testing::internal::CaptureStderr();
    const Outcome outcome = post_process_transcription(config(c.structured), *c.transcription);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, c.delivered ? Outcome::processed(answer) : Outcome::failed()) << c.name;
    EXPECT_EQ(server.requests().size(), before + 1) << c.name;  // a runaway answer is not asked for again
    EXPECT_EQ(log.find("meet me"), std::string::npos) << c.name;
    EXPECT_EQ(log.find("aaaa"), std::string::npos) << c.name;
  }
}

TEST_F(PostProcessTest, UnreachableEndpointFails) {
  PostProcessConfig cfg = config();
  cfg.provider_id = "other";  // points at a port nothing listens on
  // Without a model under "other" the call would fail as a precondition and never try to connect.
  cfg.models = {{"other", "m"}};
  EXPECT_EQ(post_process_transcription(cfg, "words"), Outcome::failed());
}

TEST_F(PostProcessTest, TimeLimitAbandonsTheRequest) {
  server.push({.status = 200, .body = chat_answer("late"), .hang = true});
  llm::LlmCallOptions options;
  // The lambda holds a copy of the token, so the test relies on copies sharing one cancelled
  // state. Waiting for the request instead of sleeping makes sure that the cancel meets an
  // exchange in progress.
  std::jthread limit([this, token = options.cancel] {
    server.wait_for_requests(1);  // the request is in flight and held
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(post_process_transcription(config(true), "words", options), Outcome::failed());
  // The held answer goes out only at release() below, so returning this early can come only from
  // the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(server.requests().size(), 1u);  // no legacy attempt after the time limit
  server.release();
}

TEST_F(PostProcessTest, DeadlineBoundsTheWholeStep) {
  server.push({.status = 400, .body = "no structured output"});
  server.push({.status = 200, .body = chat_answer("late"), .hang = true});
  // The deadline is a point in time shared by both attempts: the legacy request gets only what the
  // refused structured one has left of the 1500 ms.
  llm::LlmCallOptions options{.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500)};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(post_process_transcription(config(true), "words", options), Outcome::failed());
  std::string log = ::testing::internal::GetCapturedStderr();
  // Having reached the deadline shows that the step was waiting on the held answer and did not
  // fail earlier for another reason.
  EXPECT_GE(std::chrono::steady_clock::now(), *options.deadline);
  EXPECT_LT(std::chrono::steady_clock::now(), *options.deadline + std::chrono::seconds(5));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(log.find("LLM post-processing failed"), std::string::npos) << log;  // the caller reports time-outs
  server.release();

  // A deadline already past sends nothing.
  llm::LlmCallOptions past{.deadline = std::chrono::steady_clock::now()};
  EXPECT_EQ(post_process_transcription(config(), "words", past), Outcome::failed());
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(PostProcessHelpers, PlaceholderAndZeroWidthCleanUp) {
  EXPECT_EQ(strip_output_placeholder("  Fix.\n${output}\n${output} "), "Fix.");
  EXPECT_EQ(strip_output_placeholder("${output}"), "");
  EXPECT_EQ(remove_zero_width_chars("a\u200bb\u200cc\u200dd\ufeffe \u2060"), "abcde \u2060");
  EXPECT_EQ(remove_zero_width_chars(" \t"), " \t");
}

}  // namespace
}  // namespace vumo::actions
