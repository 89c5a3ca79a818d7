/*
 * Asks a post-processing provider which models it offers and turns the answer into a list of ids.
 * The fetch finds the provider in the settings, refuses early when a needed key is blank, sends
 * one GET under a deadline, and checks status, body read and JSON syntax before the parser sees
 * the body. Failures come back as display text, so an empty list means the provider answered with
 * valid JSON that held no ids in a known shape.
 */
#include "commands/mod/provider_models.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/text/unicode.h"
#include "llm_client/http_client.h"
#include "llm_client/transport_error.h"

namespace vumo::commands {

namespace {

// Shapes a local parse failure like a transport error, so that it is worded by the same text
// routine as the network failures.
llm::LlmTransportError decode_error(const std::string& url, std::string cause) {
  return llm::LlmTransportError{.kind = llm::LlmTransportError::Kind::Decode, .url = url, .causes = {std::move(cause)}};
}

}  // namespace

std::vector<std::string> model_ids_of(std::string_view json_document) {
  std::vector<std::string> ids;
  // With exceptions off, malformed text gives a discarded value, which is neither object nor
  // array, so the result is an empty list instead of a throw.
  auto doc = nlohmann::json::parse(json_document, nullptr, false);
  if (doc.is_object() && !doc.empty() && doc.contains("data") && doc["data"].is_array()) {
    for (const auto& item : doc["data"]) {
      if (!item.is_object()) continue;
      // A string "id" wins over "name", and an entry with neither is skipped: {"id":7,"name":"m"}
      // lists "m".
      if (auto id = item.find("id"); id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
      else if (auto name = item.find("name"); name != item.end() && name->is_string())
        ids.push_back(name->get<std::string>());
    }
  } else if (doc.is_array()) {
    for (const auto& item : doc)
      if (item.is_string()) ids.push_back(item.get<std::string>());
  }
  return ids;
}

std::expected<std::vector<std::string>, std::string> fetch_provider_models(const settings::AppSettings& settings,
                                                                           std::string_view provider_id,
                                                                           std::chrono::milliseconds timeout) {
  auto it = std::find_if(settings.post_process_providers.begin(), settings.post_process_providers.end(),
                         [&](const settings::PostProcessProvider& p) { return p.id == provider_id; });
  if (it == settings.post_process_providers.end())
    return std::unexpected("Provider '" + std::string(provider_id) + "' not found");
  const settings::PostProcessProvider& provider = *it;
  if (provider.id == "apple_intelligence")
    return std::unexpected(
        std::string("Apple Intelligence is only available on Apple silicon Macs running macOS 15 or later."));
  std::string key;
  if (auto k = settings.post_process_api_keys.find(provider.id); k != settings.post_process_api_keys.end())
    key = k->second;
  // Only the provider "custom" may go on with a blank key.
  if (text::is_blank(key) && provider.id != "custom")
    return std::unexpected("API key is required for " + provider.label +
                           ". Please add an API key to list available models.");

  std::string url = provider.base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The slashes were stripped first so that the path joins with exactly one: "host/v1//" becomes
  // "host/v1/models".
  url += "/models";
  log::debug(llm::kLogTarget, "Fetching models from: {}", llm::url_for_log(url));

  llm::LlmProvider target{.id = provider.id,
                          .base_url = provider.base_url,
                          .supports_structured_output = provider.supports_structured_output,
                          .api_format = provider.api_format == settings::PostProcessApiFormat::Anthropic
                                            ? llm::ApiFormat::Anthropic
                                            : llm::ApiFormat::OpenAi};
  auto client = llm::build_llm_http_client(target, key);
  if (!client) return std::unexpected(client.error());

  llm::LlmCallOptions options;
  // The deadline is a point in time, not a duration, so it has to be computed right before the
  // request.
  options.deadline = std::chrono::steady_clock::now() + timeout;
  auto response = client->get(url, options);
  if (!response) return std::unexpected(llm::llm_error_text("Failed to fetch models", response.error().error));
  log::debug(llm::kLogTarget, "Model list response received with status {} over {} from {}",
             llm::status_text(response->status), response->http_version, llm::url_for_log(response->final_url));

  if (response->status < 200 || response->status > 299) {
    std::string body = response->body_error
                           ? llm::llm_error_text("Failed to read model list error", *response->body_error)
                           : llm::error_body_for_text(llm::decode_body_text(response->body, response->content_type), key);
    return std::unexpected("Model list request failed (" + llm::status_text(response->status) + "): " + body);
  }
  // A good status does not prove that the body arrived: the read can still have failed after the
  // headers.
  if (response->body_error)
    return std::unexpected(llm::llm_error_text("Failed to parse model list response", *response->body_error));
  // The parser below answers malformed text with an empty list, so without this check an HTML page
  // sent with status 200 would look like a provider without models.
  if (!nlohmann::json::accept(response->body))
    return std::unexpected(llm::llm_error_text("Failed to parse model list response",
                                               decode_error(url, "the body is not valid JSON")));
  return model_ids_of(response->body);
}

}  // namespace vumo::commands
