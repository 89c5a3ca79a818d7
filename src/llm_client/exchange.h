// What the LLM exchanges have in common: their result and the options of one
// call.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "base/sync/cancel.h"

namespace vumo::llm {

// One exchange's result: an answer text, no answer text (the endpoint
// answered without usable text), or an error text ready for the caller to
// report.
using LlmAnswer = std::expected<std::optional<std::string>, std::string>;

struct LlmCallOptions {
  // Cancelling it abandons the request in flight; the exchange then returns
  // an error text at once. Callers bound a whole step with it.
  CancelToken cancel{};
  // When set, every request must be done by then; once it has passed the
  // call is abandoned exactly as if `cancel` had been triggered.
  std::optional<std::chrono::steady_clock::time_point> deadline{};

  // True once the call should be given up: cancelled or past the deadline.
  bool abandoned() const {
    return cancel.is_cancelled() || (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
};

}  // namespace vumo::llm
