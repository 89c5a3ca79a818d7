// The post-processing step: rewrites a finished transcription through the
// language model and prompt that the user selected.
//
// It never fails a dictation. When it produces no text it logs why and
// reports `Failed`, and the caller delivers the unprocessed transcription.
// The transcription, the prompt and the answer are never logged.
//
// Blocks the calling thread for up to two exchanges; callers bound it with a
// time limit through `options.deadline`, or by cancelling `options.cancel`.
// Either abandons the request in flight; the step then logs nothing and
// reports `Failed`, and the caller reports the time-out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm_client/exchange.h"
#include "llm_client/provider.h"

namespace vumo::actions {

inline constexpr std::string_view kActionsLogTarget = "vumo_app_lib::actions";

struct PostProcessPrompt {
  std::string id;      // compared byte for byte
  std::string prompt;  // may hold "${output}" any number of times
};

// The settings the step reads, copied from the application settings.
struct PostProcessConfig {
  std::string provider_id;
  std::vector<llm::LlmProvider> providers;     // stored order
  std::map<std::string, std::string> models;   // provider id -> model name
  std::map<std::string, std::string> api_keys; // provider id -> API key
  std::vector<PostProcessPrompt> prompts;      // stored order
  std::optional<std::string> selected_prompt_id;
};

struct PostProcessOutcome {
  enum class Kind {
    Processed,  // `text` replaces the transcription (not trimmed, may be empty)
    Skipped,    // the transcription is empty; not a failure
    Failed,     // post-processing was asked for and produced no text
  };
  Kind kind = Kind::Failed;
  std::string text{};

  static PostProcessOutcome processed(std::string text) { return {Kind::Processed, std::move(text)}; }
  static PostProcessOutcome skipped() { return {Kind::Skipped, {}}; }
  static PostProcessOutcome failed() { return {Kind::Failed, {}}; }
  bool operator==(const PostProcessOutcome&) const = default;
};

// The longest answer text taken as a rewrite of a transcription of
// `transcription_bytes` (UTF-8 bytes): 64 KiB, or four times the
// transcription when that is more. A rewrite may grow a text (punctuation,
// a translation) but never by that much; a longer answer (a runaway model, a
// proxy's page) counts as a failed post-processing.
inline constexpr std::size_t kMinRewriteLimitBytes = 64 * 1024;
inline constexpr std::size_t kRewriteGrowthLimit = 4;
constexpr std::size_t longest_rewrite(std::size_t transcription_bytes) {
  return std::max(kMinRewriteLimitBytes, kRewriteGrowthLimit * transcription_bytes);
}

PostProcessOutcome post_process_transcription(const PostProcessConfig& config,
                                              std::string_view transcription,
                                              const llm::LlmCallOptions& options = {});

// The prompt with every "${output}" removed, then trimmed: the system message
// of the structured attempt.
std::string strip_output_placeholder(std::string_view prompt);

// A copy without U+200B, U+200C, U+200D and U+FEFF; nothing else changes.
std::string remove_zero_width_chars(std::string_view text);

}  // namespace vumo::actions
