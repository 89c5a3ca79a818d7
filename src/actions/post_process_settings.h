// The post-processing step fed from the application settings.
#pragma once

#include <string_view>

#include "actions/post_process.h"
#include "settings/settings_types.h"

namespace vumo::actions {

// Copies the fields the step reads (selected provider id, providers, models,
// API keys, prompts and the selected prompt id) out of the settings.
PostProcessConfig post_process_config_from(const settings::AppSettings& settings);

// `post_process_transcription` with the settings record the caller loaded.
PostProcessOutcome post_process_transcription(const settings::AppSettings& settings,
                                              std::string_view transcription,
                                              const llm::LlmCallOptions& options = {});

}  // namespace vumo::actions
