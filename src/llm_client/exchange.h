// What the LLM exchanges have in common: their result and the options of one
// call.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/sync/cancel.h"

namespace vumo::llm {

// One exchange's result: an answer text, no answer text (the endpoint
// answered without usable text), or an error text ready for the caller to
// report.
using LlmAnswer = std::expected<std::optional<std::string>, std::string>;

struct LlmCallOptions {
  // Cancelling it abandons the request in flight; the exchange then returns
  // an error text at once. Callers bound a whole step with it.
  CancelToken cancel{};
};

}  // namespace vumo::llm
