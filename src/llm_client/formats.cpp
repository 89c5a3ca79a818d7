#include "llm_client/formats.h"

#include <nlohmann/json.hpp>

namespace vumo::llm {

namespace {

using Ordered = nlohmann::ordered_json;

Ordered messages_json(const std::vector<ChatMessage>& messages) {
  Ordered list = Ordered::array();
  for (const ChatMessage& m : messages) {
    Ordered item = Ordered::object();
    item["role"] = m.role;
    item["content"] = m.content;
    list.push_back(std::move(item));
  }
  return list;
}

// Compact, UTF-8 kept as is; text that is not valid UTF-8 is written with
// replacement characters rather than failing the request.
std::string write_compact(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ChatCompletionRequest::serialize() const {
  Ordered body = Ordered::object();
  body["model"] = model;
  body["messages"] = messages_json(messages);
  body["stream"] = stream;
  if (response_format) {
    Ordered schema_format = Ordered::object();
    schema_format["name"] = response_format->json_schema.name;
    schema_format["strict"] = response_format->json_schema.strict;
    // Converting from the sorted value keeps its sorted member order.
    schema_format["schema"] = response_format->json_schema.schema
                                  ? Ordered(*response_format->json_schema.schema)
                                  : Ordered(nullptr);
    Ordered format = Ordered::object();
    format["type"] = response_format->type;
    format["json_schema"] = std::move(schema_format);
    body["response_format"] = std::move(format);
  }
  if (reasoning_effort) body["reasoning_effort"] = *reasoning_effort;
  if (reasoning) {
    Ordered r = Ordered::object();
    if (reasoning->effort) r["effort"] = *reasoning->effort;
    if (reasoning->exclude) r["exclude"] = *reasoning->exclude;
    body["reasoning"] = std::move(r);
  }
  if (thinking) body["thinking"] = Ordered(*thinking);
  return write_compact(body);
}

std::string AnthropicMessagesRequest::serialize() const {
  Ordered body = Ordered::object();
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  body["messages"] = messages_json(messages);
  return write_compact(body);
}

std::optional<std::string> anthropic_response_text(AnthropicMessagesResponse response) {
  std::string joined;
  bool any_text = false;
  for (AnthropicContentBlock& block : response.content) {
    if (block.variant != AnthropicContentBlock::Variant::Text) continue;
    any_text = true;
    joined += block.text;
  }
  if (!any_text || joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace vumo::llm
