/*
 * Converts between the request and response structs and JSON text. Writing fills an
 * insertion-ordered JSON object member by member, so the order of the assignments is the order in
 * the output. Reading parses the whole body into a tree, then goes down it with one function per
 * record: response, then choice, then message, or response, then content block. The first error
 * stops the read and comes back up through every level unchanged, to leave as a JsonReadError.
 * Nothing is kept between calls.
 */
#include "llm_client/formats.h"

#include <nlohmann/json.hpp>

#include "base/json/strict_reader.h"

namespace vumo::llm {

namespace {

using json::FieldSpec;
using json::Node;
using json::Reader;
using json::RecordSpec;
using json::Status;

// Records may also come as arrays of their member values, in table order;
// such an array must hold exactly one value per member.
Status check_positional_length(const Reader& reader, const Node& node, const RecordSpec& spec) {
  // Only arrays that are too short are refused here. Longer arrays, objects and all other kinds
  // pass on to reader.record, so this check must come before that call and not replace it.
  if (node.kind() != json::Kind::Array || node.items().size() >= spec.fields.size()) return {};
  // For an empty array read as a choice this gives "struct ChatChoice with 2 elements"; a message,
  // with its single member, gives the singular "1 element".
  std::string expected = std::string(spec.expecting) + " with " + std::to_string(spec.fields.size()) +
                         (spec.fields.size() == 1 ? " element" : " elements");
  return std::unexpected(reader.invalid_length(node.items().size(), expected, node.end));
}

// A null becomes an empty optional, so callers cannot tell it from a missing member; an empty
// string stays a present value.
json::Result<std::optional<std::string>> optional_string(const Reader& reader, const Node& node) {
  return reader.optional(node, [&](const Node& v) { return reader.string(v); });
}

json::Result<ChatMessageResponse> read_message(const Reader& reader, const Node& node) {
  // The flag beside each name says whether the member is required. A message without `content` is
  // therefore valid and leaves the optional empty.
  static constexpr FieldSpec kFields[] = {{"content", false}};
  static constexpr RecordSpec kSpec{"struct ChatMessageResponse", kFields};
  ChatMessageResponse out;
  if (auto s = check_positional_length(reader, node, kSpec); !s) return std::unexpected(s.error());
  auto s = reader.record(node, kSpec, [&](std::size_t, const Node& v) {
    return json::store(optional_string(reader, v), out.content);
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

json::Result<ChatChoice> read_choice(const Reader& reader, const Node& node) {
  // The callback below receives a member's index in this table: 0 is `message`, 1 is
  // `finish_reason`. Reordering the entries changes the positional form as well, and the test on
  // `field` must change with it.
  static constexpr FieldSpec kFields[] = {{"message", true}, {"finish_reason", false}};
  static constexpr RecordSpec kSpec{"struct ChatChoice", kFields};
  ChatChoice out;
  if (auto s = check_positional_length(reader, node, kSpec); !s) return std::unexpected(s.error());
  auto s = reader.record(node, kSpec, [&](std::size_t field, const Node& v) -> Status {
    if (field == 0) return json::store(read_message(reader, v), out.message);
    return json::store(optional_string(reader, v), out.finish_reason);
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

// A content block is tagged by its `type` member, which may stand anywhere
// among the members; "text" blocks also need `text`, all else is ignored.
json::Result<AnthropicContentBlock> read_block(const Reader& reader, const Node& node) {
  using V = AnthropicContentBlock::Variant;
  // The variant starts as Other, so an early return of `out` hands back an ignored block rather
  // than an error.
  AnthropicContentBlock out;
  if (node.kind() == json::Kind::Array) {
    const auto& items = node.items();
    if (items.empty()) return std::unexpected(reader.missing_field("type", node));
    auto tag = reader.string(items[0]);
    if (!tag) return std::unexpected(tag.error());
    // Unknown tags return before the length check, so ["tool_use",1,2,3] is accepted whatever
    // follows its tag.
    if (*tag != "text") return out;
    // The tag and its text make two items; the "1 element" in the message counts the text alone.
    if (items.size() != 2) {
      return std::unexpected(reader.invalid_length(items.size(), "struct variant with 1 element", node.end));
    }
    out.variant = V::Text;
    if (auto s = json::store(reader.string(items[1]), out.text); !s) return std::unexpected(s.error());
    return out;
  }
  if (node.kind() != json::Kind::Object) {
    return std::unexpected(reader.invalid_type(node, "internally tagged enum AnthropicContentBlock"));
  }
  const json::Member* tag = nullptr;
  // The loop runs on after finding the tag, because a second `type` further along must still be
  // refused, even in a block that would be ignored.
  for (const json::Member& m : node.members()) {
    if (m.key != "type") continue;
    if (tag) return std::unexpected(reader.duplicate_field(m));
    tag = &m;
    auto name = reader.string(m.value);
    if (!name) return std::unexpected(name.error());
    out.variant = *name == "text" ? V::Text : V::Other;
  }
  if (!tag) return std::unexpected(reader.missing_field("type", node));
  // Leaving before the second pass means that `text` is not checked in ignored blocks:
  // {"type":"Text","text":5} reads as Other, not as a type error.
  if (out.variant == V::Other) return out;
  const json::Member* text = nullptr;
  // A second pass is needed because `text` may stand before `type`, when it is not yet known
  // whether the block uses it.
  for (const json::Member& m : node.members()) {
    if (m.key != "text") continue;
    if (text) return std::unexpected(reader.duplicate_field(m));
    text = &m;
  }
  if (!text) return std::unexpected(reader.missing_field("text", node));
  // Read as a plain string, not through optional_string, so a null `text` is an error here, unlike
  // a null `content` in a chat message.
  if (auto s = json::store(reader.string(text->value), out.text); !s) return std::unexpected(s.error());
  return out;
}

// Runs `read` on the parsed body. Broken JSON and a wrong shape both end as a JsonReadError, which
// callers can tell apart by its text alone.
template <class T, class F>
std::expected<T, JsonReadError> read_body(std::string_view body, F&& read) {
  auto tree = json::parse(body);
  if (!tree) return std::unexpected(JsonReadError{tree.error().text()});
  Reader reader(json::Dialect::Text);
  auto out = read(reader, *tree);
  if (!out) return std::unexpected(JsonReadError{out.error().text()});
  return std::move(*out);
}

using Ordered = nlohmann::ordered_json;

// Keeps the order of the messages; an empty list is written as [] and not left out.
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
  // With the library's default strict handler, dump would throw on invalid UTF-8, and the
  // exception would leave through serialize().
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ChatCompletionRequest::serialize() const {
  Ordered body = Ordered::object();
  body["model"] = model;
  body["messages"] = messages_json(messages);
  // Written even when false, unlike the optional members below.
  body["stream"] = stream;
  if (response_format) {
    // A null schema pointer is written as "schema":null; the member itself stays.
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
    // A ReasoningConfig with neither member set still writes "reasoning":{}, which differs from
    // leaving `reasoning` unset.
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

std::expected<ChatCompletionResponse, JsonReadError> ChatCompletionResponse::deserialize(std::string_view body) {
  return read_body<ChatCompletionResponse>(body, [](const Reader& reader, const Node& node)
                                                     -> json::Result<ChatCompletionResponse> {
    // With one entry in the table, the callback can ignore the index it is given.
    static constexpr FieldSpec kFields[] = {{"choices", true}};
    static constexpr RecordSpec kSpec{"struct ChatCompletionResponse", kFields};
    ChatCompletionResponse out;
    if (auto s = check_positional_length(reader, node, kSpec); !s) return std::unexpected(s.error());
    auto s = reader.record(node, kSpec, [&](std::size_t, const Node& v) {
      return json::store(reader.sequence(v, [&](const Node& c) { return read_choice(reader, c); }), out.choices);
    });
    if (!s) return std::unexpected(s.error());
    return out;
  });
}

std::expected<AnthropicMessagesResponse, JsonReadError> AnthropicMessagesResponse::deserialize(
    std::string_view body) {
  return read_body<AnthropicMessagesResponse>(body, [](const Reader& reader, const Node& node)
                                                        -> json::Result<AnthropicMessagesResponse> {
    static constexpr FieldSpec kFields[] = {{"content", true}, {"stop_reason", false}};
    static constexpr RecordSpec kSpec{"struct AnthropicMessagesResponse", kFields};
    AnthropicMessagesResponse out;
    if (auto s = check_positional_length(reader, node, kSpec); !s) return std::unexpected(s.error());
    auto s = reader.record(node, kSpec, [&](std::size_t field, const Node& v) -> Status {
      if (field == 0) {
        return json::store(reader.sequence(v, [&](const Node& b) { return read_block(reader, b); }), out.content);
      }
      // The table has two entries, so an index other than 0 is `stop_reason`.
      return json::store(optional_string(reader, v), out.stop_reason);
    });
    if (!s) return std::unexpected(s.error());
    return out;
  });
}

std::optional<std::string> anthropic_response_text(AnthropicMessagesResponse response) {
  std::string joined;
  bool any_text = false;
  for (AnthropicContentBlock& block : response.content) {
    if (block.variant != AnthropicContentBlock::Variant::Text) continue;
    any_text = true;
    joined += block.text;
  }
  // A response made up of ignored blocks, or of text blocks that are all empty, thus counts as no
  // answer rather than as an empty one.
  if (!any_text || joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace vumo::llm
