// The OpenAI-compatible chat completion exchange.
//
// One POST to "<base_url>/chat/completions". Unless the caller forbids it, the
// request carries a field that asks the model not to reason first (which form
// depends on the provider). An endpoint that refuses such a request with 400 or
// 422 gets the same request once more without the field; when that succeeds,
// the endpoint and model are remembered for the rest of the process and later
// requests to them leave the field out from the start.
//
// Blocks the calling thread; any thread may call it at any time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "llm_client/exchange.h"
#include "llm_client/provider.h"

namespace vumo::llm {

// Host whose endpoints take the `thinking` form of the reasoning switch-off.
inline constexpr std::string_view kDeepSeekApiHost = "api.deepseek.com";

struct ChatCompletionInput {
  const LlmProvider& provider;
  std::string_view api_key;
  std::string_view model;  // sent unchanged
  std::string_view user_content;
  std::optional<std::string_view> system_prompt{};
  // When set, the request asks for structured output with this schema.
  std::shared_ptr<const nlohmann::json> output_schema{};
  bool allow_reasoning_off = false;
};

LlmAnswer send_chat_completion(const ChatCompletionInput& input, const LlmCallOptions& options = {});

// "<base_url without trailing slashes>|<model>": the key under which a
// refusal of the reasoning switch-off is remembered.
std::string reasoning_skip_key(std::string_view base_url, std::string_view model);

// `base_url` without its trailing slashes.
std::string_view trim_trailing_slashes(std::string_view base_url);

}  // namespace vumo::llm
