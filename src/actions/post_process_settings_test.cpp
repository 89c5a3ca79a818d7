/*
 * Checks that the copy from application settings carries over what the post-processing step reads,
 * using a record built in memory. It then calls the settings overload with a blank transcription,
 * which returns before any provider is contacted, so the test needs no network.
 */
#include "actions/post_process_settings.h"

#include <gtest/gtest.h>

namespace vumo::actions {
namespace {

TEST(PostProcessSettings, CopiesTheFieldsTheStepReads) {
  settings::AppSettings s;
  s.post_process_provider_id = "anthropic";
  // Its API format is left unset, so the expectation below also pins the default to OpenAi.
  settings::PostProcessProvider openai;
  openai.id = "openai";
  openai.base_url = "https://api.openai.com/v1";
  openai.supports_structured_output = true;
  settings::PostProcessProvider anthropic;
  anthropic.id = "anthropic";
  anthropic.base_url = "https://api.anthropic.com/v1/";
  anthropic.api_format = settings::PostProcessApiFormat::Anthropic;
  s.post_process_providers = {openai, anthropic};
  s.post_process_models = {{"anthropic", "claude"}};
  s.post_process_api_keys = settings::SecretMap{{"anthropic", "sk-ant"}};
  // The display name has no counterpart in the config; only the id and the text are checked.
  s.post_process_prompts = {{.id = "p1", .name = "Clean", .prompt = "Fix ${output}"}};
  s.post_process_selected_prompt_id = "p1";

  PostProcessConfig c = post_process_config_from(s);
  EXPECT_EQ(c.provider_id, "anthropic");
  // Asserted rather than expected, because the indexing that follows would be out of range with
  // fewer entries.
  ASSERT_EQ(c.providers.size(), 2u);
  EXPECT_EQ(c.providers[0].id, "openai");
  EXPECT_TRUE(c.providers[0].supports_structured_output);
  EXPECT_EQ(c.providers[0].api_format, llm::ApiFormat::OpenAi);
  // The trailing slash must survive: the copy does not normalise addresses.
  EXPECT_EQ(c.providers[1].base_url, "https://api.anthropic.com/v1/");
  EXPECT_EQ(c.providers[1].api_format, llm::ApiFormat::Anthropic);
  EXPECT_EQ(c.models.at("anthropic"), "claude");
  EXPECT_EQ(c.api_keys.at("anthropic"), "sk-ant");
  ASSERT_EQ(c.prompts.size(), 1u);
  EXPECT_EQ(c.prompts[0].id, "p1");
  EXPECT_EQ(c.prompts[0].prompt, "Fix ${output}");
  EXPECT_EQ(c.selected_prompt_id, "p1");

  // The settings overload runs the same step: an empty transcription is skipped.
  EXPECT_EQ(post_process_transcription(s, "  "), PostProcessOutcome::skipped());
}

}  // namespace
}  // namespace vumo::actions
