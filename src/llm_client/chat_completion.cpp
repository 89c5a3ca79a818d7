/*
 * Performs a chat completion exchange, with a second attempt for endpoints that refuse the field
 * switching reasoning off. A process-wide, mutex-guarded set remembers such endpoints by base URL
 * and model; it is consulted before the request is built and extended only after a retry succeeds.
 * Both attempts use the same client and request object, and whichever response came last goes
 * through the shared status, body and parsing checks.
 */
#include "llm_client/chat_completion.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_set>

#include "base/log/log.h"
#include "llm_client/formats.h"
#include "llm_client/http_client.h"
#include "llm_client/transport_error.h"

namespace vumo::llm {

namespace {

// Endpoints (base URL and model) that refused a reasoning switch-off field
// and accepted the same request without it. Only ever grows.
class ReasoningSkipSet {
 public:
  // The lock covers this lookup alone, not the request that follows. Two threads may therefore
  // both miss the same key and both retry; the second insert then changes nothing.
  bool contains(const std::string& key) {
    std::lock_guard lock(mutex_);
    return keys_.contains(key);
  }
  void insert(std::string key) {
    std::lock_guard lock(mutex_);
    keys_.insert(std::move(key));
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> keys_;
};

ReasoningSkipSet& reasoning_skip_set() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together.
  static ReasoningSkipSet set;
  return set;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Puts the switch-off field that suits the provider on the request.
void add_reasoning_field(ChatCompletionRequest& request, const LlmProvider& provider) {
  // The host is tested before the provider id, so a provider with the id "openrouter" whose URL
  // contains this host gets the `thinking` form. The URL is lowercased because the search is
  // case-sensitive.
  if (lower(provider.base_url).find(kDeepSeekApiHost) != std::string::npos) {
    request.thinking = std::make_shared<const nlohmann::json>(nlohmann::json{{"type", "disabled"}});
  } else if (provider.id == "openrouter") {
    request.reasoning = ReasoningConfig{.effort = "none", .exclude = true};
  } else {
    request.reasoning_effort = "none";
  }
}

// Clears all three forms, so it needn't know which one was set.
void remove_reasoning_field(ChatCompletionRequest& request) {
  request.reasoning_effort.reset();
  request.reasoning.reset();
  request.thinking.reset();
}

std::string request_failure_text(std::string_view context, const LlmRequestFailure& failure) {
  // A cancelled call belongs to the caller's time-out, which reports it.
  if (failure.cancelled) return std::string(context) + " (cancelled)";
  return llm_error_text(context, failure.error);
}

// The body of an error answer as text, or the reading error in its place.
std::string error_body_text(const LlmHttpResponse& response, std::string_view context, std::string_view api_key) {
  if (response.body_error) return llm_error_text(context, *response.body_error);
  return error_body_for_text(decode_body_text(response.body, response.content_type), api_key);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

// The result views the caller's characters and is valid only as long as they are. Text made only
// of slashes becomes empty.
std::string_view trim_trailing_slashes(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url;
}

// Trimming makes spellings of one endpoint share a key: "host/v1/" and "host/v1" with model "m"
// both give "host/v1|m".
std::string reasoning_skip_key(std::string_view base_url, std::string_view model) {
  std::string key(trim_trailing_slashes(base_url));
  key += '|';
  key += model;
  return key;
}

LlmAnswer send_chat_completion(const ChatCompletionInput& input, const LlmCallOptions& options) {
  const LlmProvider& provider = input.provider;
  const std::string url = std::string(trim_trailing_slashes(provider.base_url)) + "/chat/completions";
  log::debug(kLogTarget, "Sending chat completion request to: {}", url_for_log(url));

  auto client = build_llm_http_client(provider, input.api_key);
  if (!client) return std::unexpected(client.error());

  ChatCompletionRequest request{.model = std::string(input.model)};
  // The system message, when there is one, has to be pushed first to stand ahead of the user's.
  if (input.system_prompt) request.messages.push_back({"system", std::string(*input.system_prompt)});
  request.messages.push_back({"user", std::string(input.user_content)});
  if (input.output_schema) {
    request.response_format = ResponseFormat{
        .type = "json_schema",
        .json_schema = {.name = "transcription_output", .strict = true, .schema = input.output_schema}};
  }
  const std::string skip_key = reasoning_skip_key(provider.base_url, input.model);
  bool reasoning_sent = false;
  // The flag records that this request really carries the field; without it a 400 or 422 is not
  // retried.
  if (input.allow_reasoning_off && !reasoning_skip_set().contains(skip_key)) {
    add_reasoning_field(request, provider);
    reasoning_sent = true;
  }

  auto sent = client->post_json(url, request.serialize(), options);
  if (!sent) return std::unexpected(request_failure_text("HTTP request failed", sent.error()));
  // Held in a variable of its own so that a retry can replace it and the checks further down apply
  // to either response.
  LlmHttpResponse response = std::move(*sent);
  log::debug(kLogTarget, "Chat completion response received with status {} over {} from {}",
             status_text(response.status), response.http_version, url_for_log(response.final_url));

  if (!is_success(response.status) && reasoning_sent && (response.status == 400 || response.status == 422)) {
    // Read before the retry, whose response overwrites this one; afterwards the refusal survives
    // only in the log.
    std::string rejection =
        error_body_text(response, "Failed to read reasoning rejection response", input.api_key);
    log::info(kLogTarget,
              "Endpoint rejected request with reasoning disabled (status {}): {}. Retrying without reasoning fields",
              status_text(response.status), rejection);
    // Only the reasoning fields change; messages and output schema go out again as they were.
    remove_reasoning_field(request);
    auto retried = client->post_json(url, request.serialize(), options);
    if (!retried) return std::unexpected(request_failure_text("HTTP retry failed", retried.error()));
    response = std::move(*retried);
    log::debug(kLogTarget, "Chat completion retry response received with status {} over {} from {}",
               status_text(response.status), response.http_version, url_for_log(response.final_url));
    // Success without the field is what shows that the field caused the refusal. If the retry also
    // gets an error status, nothing is remembered and the next call tries the field again.
    if (is_success(response.status)) {
      log::info(kLogTarget, "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
                url_for_log(trim_trailing_slashes(provider.base_url)), input.model);
      reasoning_skip_set().insert(skip_key);
    }
  }

  // After a failed retry this reports the retry's status and body, not those of the first refusal.
  if (!is_success(response.status)) {
    std::string body = error_body_text(response, "Failed to read API error response", input.api_key);
    return std::unexpected(fmt::format("API request failed with status {}: {}", status_text(response.status), body));
  }

  if (response.body_error) return std::unexpected(llm_error_text("Failed to parse API response", *response.body_error));
  auto parsed = ChatCompletionResponse::deserialize(response.body);
  if (!parsed) {
    LlmTransportError decode{.kind = LlmTransportError::Kind::Decode, .causes = {parsed.error().message}};
    return std::unexpected(llm_error_text("Failed to parse API response", decode));
  }
  // An answer without choices counts as success with no text, so callers must handle an empty
  // optional apart from an error.
  if (parsed->choices.empty()) return std::optional<std::string>();
  ChatChoice& first = parsed->choices.front();
  // As the reply stopped at the output limit, its partial text is dropped in favour of an error.
  if (first.finish_reason == "length") {
    return std::unexpected(std::string("Response was truncated at the provider's output token limit"));
  }
  return std::move(first.message.content);
}

}  // namespace vumo::llm
