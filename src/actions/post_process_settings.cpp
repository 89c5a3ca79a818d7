/*
 * Bridges the stored application settings and the post-processing step by copying the needed
 * fields into a `PostProcessConfig`, then running the step on that copy.
 */
#include "actions/post_process_settings.h"

namespace vumo::actions {

PostProcessConfig post_process_config_from(const settings::AppSettings& settings) {
  PostProcessConfig config;
  config.provider_id = settings.post_process_provider_id;
  for (const settings::PostProcessProvider& p : settings.post_process_providers) {
    // Stored order is kept, which decides between duplicate ids later. Any format other than
    // Anthropic is mapped to OpenAi.
    config.providers.push_back({.id = p.id,
                                .base_url = p.base_url,
                                .supports_structured_output = p.supports_structured_output,
                                .api_format = p.api_format == settings::PostProcessApiFormat::Anthropic
                                                  ? llm::ApiFormat::Anthropic
                                                  : llm::ApiFormat::OpenAi});
  }
  config.models = settings.post_process_models;
  // Copied entry by entry into the plain map the step reads.
  config.api_keys.insert(settings.post_process_api_keys.begin(), settings.post_process_api_keys.end());
  for (const settings::LLMPrompt& p : settings.post_process_prompts) config.prompts.push_back({p.id, p.prompt});
  config.selected_prompt_id = settings.post_process_selected_prompt_id;
  return config;
}

PostProcessOutcome post_process_transcription(const settings::AppSettings& settings, std::string_view transcription,
                                              const llm::LlmCallOptions& options) {
  // The temporary config lives until the call returns, and the outcome is returned by value, so
  // nothing refers to it afterwards.
  return post_process_transcription(post_process_config_from(settings), transcription, options);
}

}  // namespace vumo::actions
