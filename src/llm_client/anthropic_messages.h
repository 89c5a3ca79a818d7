// The Anthropic Messages exchange: one POST to "<base_url>/messages" with one
// user message and no retry.
//
// Blocks the calling thread; any thread may call it at any time.
#pragma once

#include <string_view>

#include "llm_client/exchange.h"
#include "llm_client/provider.h"

namespace vumo::llm {

// The output limit of every request, also named in the truncation error.
inline constexpr int kAnthropicMaxTokens = 4096;

LlmAnswer send_anthropic_message(const LlmProvider& provider, std::string_view api_key,
                                 std::string_view model, std::string_view user_content,
                                 const LlmCallOptions& options = {});

}  // namespace vumo::llm
