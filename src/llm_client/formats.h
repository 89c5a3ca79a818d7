// The JSON bodies exchanged with language-model endpoints: the
// OpenAI-compatible chat completion request and response, and the Anthropic
// Messages request and response.
//
// Requests are written compactly with their members in a fixed order and
// optional members left out when absent. Responses are read strictly: types
// must match, a listed member may not repeat, unlisted members are ignored,
// and anything after the one top-level value is an error.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vumo::llm {

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

// `reasoning` switch-off object; a member is written only when present.
struct ReasoningConfig {
  std::optional<std::string> effort;
  std::optional<bool> exclude;
};

struct JsonSchemaFormat {
  std::string name;
  bool strict = true;
  std::shared_ptr<const nlohmann::json> schema;  // members written in sorted order
};

struct ResponseFormat {
  std::string type;  // "json_schema"
  JsonSchemaFormat json_schema;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages{};
  bool stream = false;
  std::optional<ResponseFormat> response_format{};
  std::optional<std::string> reasoning_effort{};
  std::optional<ReasoningConfig> reasoning{};
  std::shared_ptr<const nlohmann::json> thinking{};  // omitted when null

  // The request body as compact JSON text.
  std::string serialize() const;
};

struct AnthropicMessagesRequest {
  std::string model;
  int max_tokens = 4096;
  std::vector<ChatMessage> messages{};

  std::string serialize() const;
};

// A response body that does not read as the expected record: the reader's
// description of the first problem and where it stands.
struct JsonReadError {
  std::string message;  // e.g. "missing field `choices` at line 1 column 2"
};

struct ChatMessageResponse {
  std::optional<std::string> content;
};

struct ChatChoice {
  ChatMessageResponse message;
  std::optional<std::string> finish_reason{};
};

struct ChatCompletionResponse {
  std::vector<ChatChoice> choices;

  static std::expected<ChatCompletionResponse, JsonReadError> deserialize(std::string_view body);
};

struct AnthropicContentBlock {
  enum class Variant { Text, Other };
  Variant variant = Variant::Other;
  std::string text{};  // only for Text blocks
};

struct AnthropicMessagesResponse {
  std::vector<AnthropicContentBlock> content{};
  std::optional<std::string> stop_reason{};

  static std::expected<AnthropicMessagesResponse, JsonReadError> deserialize(std::string_view body);
};

// The texts of the Text blocks joined with nothing in between, or nothing when
// there is no Text block or the joined text is empty.
std::optional<std::string> anthropic_response_text(AnthropicMessagesResponse response);

}  // namespace vumo::llm
