// A dictation post-processed through the scripted endpoint: what the user
// gets when the endpoint's answer cannot be a rewrite of the dictation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/transcribe_action.h"
#include "tests/llm_client/fake_llm_server.h"
#include "tests/support/dictation_fakes.h"
#include "tests/support/log_capture.h"

namespace vumo::actions {
namespace {

// Runs a dictation through post-processing with an endpoint that answers far too much text, and
// checks that the user still gets the original words. The harness is pointed at a scripted server,
// a recording is begun and stopped, and the paste, the history row and the log are examined once
// processing has finished.
TEST(DictationPostProcess, ARunawayAnswerPastesTheDictationWithTheNotice) {
  vumo::testing::LogCapture log;
  vumo::testing::FakeLlmServer server;
  FakeClock clock;
  testing::DictationHarness h(clock);
  h.configure([&](settings::AppSettings& s) {
    s.post_process_provider_id = "local";
    s.post_process_providers = {{.id = "local", .label = "Local", .base_url = server.url("/v1")}};
    s.post_process_models = {{"local", "model-a"}};
    s.post_process_prompts = {{"p1", "Tidy", "Tidy up: ${output}"}};
    s.post_process_selected_prompt_id = "p1";
  });
  // 5 * 1024 * 1024 is 5242880 bytes, the size named in the log line below, while "hello world" is
  // 11 bytes with a limit of 65536.
  const std::string answer(5 * 1024 * 1024, 'a');
  server.push_json(200, nlohmann::json{{"choices", {{{"message", {{"content", answer}}}}}}}.dump());

  h.microphone->begin("transcribe");
  TranscribeAction(h.c, /*post_process=*/true).stop("transcribe", "ctrl+space");
  // Processing may outlast stop(), so nothing is inspected before this wait succeeds.
  ASSERT_TRUE(h.wait_processing_finished());

  ASSERT_EQ(server.requests().size(), 1u);
  auto pastes = h.paste_requests();
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_EQ(pastes[0].text, "hello world");
  EXPECT_TRUE(pastes[0].post_process_failed);  // the paste raises "Pasted Without Post-Processing"
  auto rows = h.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "hello world");
  // The row records that post-processing was requested but stores no result, so the rejected
  // answer doesn't reach the history.
  EXPECT_EQ(rows[0].post_processed_text, std::nullopt);
  EXPECT_TRUE(rows[0].post_process_requested);
  EXPECT_EQ(log.count("LLM answer of 5242880 bytes is longer than any rewrite of a 11-byte transcription (limit "
                      "65536 bytes). Falling back to original transcription."),
            1)
      << log.all();
  // The log may state the answer's size but not quote its content.
  EXPECT_EQ(log.all().find("aaaa"), std::string::npos);
}

}  // namespace
}  // namespace vumo::actions
