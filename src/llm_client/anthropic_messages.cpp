/*
 * Sends one user message to the Messages endpoint and turns each outcome into either the answer or
 * a readable error text. The checks run from the outside in: client set-up, transport, HTTP
 * status, body reading, JSON parsing and finally the stop reason. The first one that fails decides
 * the error the caller sees.
 */
#include "llm_client/anthropic_messages.h"

#include <fmt/core.h>

#include "base/log/log.h"
#include "llm_client/chat_completion.h"
#include "llm_client/formats.h"
#include "llm_client/http_client.h"
#include "llm_client/transport_error.h"

namespace vumo::llm {

LlmAnswer send_anthropic_message(const LlmProvider& provider, std::string_view api_key, std::string_view model,
                                 std::string_view user_content, const LlmCallOptions& options) {
  // Trimming first avoids a double slash: a base URL ending in "/v1/" gives "/v1/messages".
  const std::string url = std::string(trim_trailing_slashes(provider.base_url)) + "/messages";
  log::debug(kLogTarget, "Sending Anthropic Messages request to: {}", url_for_log(url));

  AnthropicMessagesRequest request{.model = std::string(model),
                                   .max_tokens = kAnthropicMaxTokens,
                                   .messages = {{"user", std::string(user_content)}}};

  auto client = build_llm_http_client(provider, api_key);
  if (!client) return std::unexpected(client.error());

  auto sent = client->post_json(url, request.serialize(), options);
  if (!sent) {
    // A cancelled call gets a fixed text, and the transport error is not consulted.
    if (sent.error().cancelled) return std::unexpected(std::string("HTTP request failed (cancelled)"));
    return std::unexpected(llm_error_text("HTTP request failed", sent.error().error));
  }
  const LlmHttpResponse& response = *sent;
  log::debug(kLogTarget, "Anthropic Messages response received with status {} over {} from {}",
             status_text(response.status), response.http_version, url_for_log(response.final_url));

  if (response.status < 200 || response.status > 299) {
    // If the error body could not be read, the reading error takes its place, so the status is
    // still reported.
    std::string body = response.body_error
                           ? llm_error_text("Failed to read API error response", *response.body_error)
                           : error_body_for_text(decode_body_text(response.body, response.content_type), api_key);
    return std::unexpected(fmt::format("API request failed with status {}: {}", status_text(response.status), body));
  }
  // Tested only after the status, so a refused request is reported as such even when its body also
  // broke off.
  if (response.body_error) return std::unexpected(llm_error_text("Failed to parse API response", *response.body_error));
  auto parsed = AnthropicMessagesResponse::deserialize(response.body);
  if (!parsed) {
    // Wrapping the parser's message as a decode error lets the same formatter word both kinds of
    // parse failure.
    LlmTransportError decode{.kind = LlmTransportError::Kind::Decode, .causes = {parsed.error().message}};
    return std::unexpected(llm_error_text("Failed to parse API response", decode));
  }
  // Text cut off at the limit is given up as an error, so a caller can't mistake a partial answer
  // for a whole one.
  if (parsed->stop_reason == "max_tokens") {
    return std::unexpected(fmt::format("Response was truncated at the {} token limit", kAnthropicMaxTokens));
  }
  return anthropic_response_text(std::move(*parsed));
}

}  // namespace vumo::llm
