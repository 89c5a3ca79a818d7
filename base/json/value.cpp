/*
 * Converts between the JSON library's values and the Node tree that the readers work on, and
 * writes values as JSON text. Reading and writing are each one recursive template, shared by the
 * sorted and the ordered value type through thin overloads. Writing appends to a single string
 * passed down the recursion, with strings and keys going through the same escaping routine as
 * quote. Places are not part of a Value, so they are absent after from_value and lost in to_value.
 */
#include "base/json/value.h"

#include <charconv>
#include <cmath>

#include "base/json/number_format.h"
#include "base/text/unicode.h"

namespace vumo::json {

namespace {

// Members come out in the iteration order of J, so the ordered type keeps its own order. Signed
// and unsigned numbers stay apart as the library stored them: parsed text gives unsigned for 5,
// but a value built from the int 5 is stored as signed.
template <class J>
Node node_of(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Node::null();
    case nlohmann::json::value_t::boolean:
      return Node::boolean(v.template get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return Node::uinteger(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return Node::integer(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return Node::floating(v.template get<double>());
    case nlohmann::json::value_t::string:
      return Node::string(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::vector<Node> items;
      items.reserve(v.size());
      for (const auto& item : v) items.push_back(node_of(item));
      return Node::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<Member> members;
      members.reserve(v.size());
      // The middle field stays at its default because there is no source text for the key to point
      // into.
      for (auto it = v.begin(); it != v.end(); ++it) members.push_back(Member{it.key(), {}, node_of(it.value())});
      return Node::object(std::move(members));
    }
    case nlohmann::json::value_t::binary: {
      std::vector<Node> items;
      // Binary data has no JSON form, so it becomes an array of numbers, with the byte 0xFF as
      // 255.
      for (auto b : v.get_binary()) items.push_back(Node::uinteger(b));
      return Node::array(std::move(items));
    }
  }
  return Node::null();
}

// Appends s in quotes. The index is advanced by hand because an escape consumes one byte while
// next_code_point moves it past a whole character. Inside the switch, continue goes on with the
// loop, and break merely leaves the switch for the checks below.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the control character test
    // below and index kHex out of range.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    // A character as it is; each maximal invalid piece as one U+FFFD.
    text::append_utf8(out, text::next_code_point(s, i));
  }
  out += '"';
}

// The depth is used for indentation alone and has no effect in the compact style. In Pretty, items
// go one level deeper than their brackets, two spaces a level, so the 1 in {"a":[1]} is indented
// by four.
template <class J>
void write_value(std::string& out, const J& v, Style style, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no spelling for infinity or NaN, so they are written as null and do not come back
      // as numbers.
      out += std::isfinite(d) ? format_f64(d) : "null";
      return;
    }
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::array: {
      // The bytes are copied into a real array and written at the same depth, so the output looks
      // like any other array. Returning here matters, since the code below would go on to write
      // the binary value itself.
      if (v.is_binary()) {
        J as_array = J::array();
        for (auto b : v.get_binary()) as_array.push_back(b);
        write_value(out, as_array, style, depth);
        return;
      }
      // Empty arrays and objects stay on one line even in Pretty, as the line breaks below assume
      // at least one item.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (style == Style::Pretty) newline(depth + 1);
        write_value(out, item, style, depth + 1);
      }
      if (style == Style::Pretty) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (style == Style::Pretty) newline(depth + 1);
        write_string(out, it.key());
        out += style == Style::Pretty ? ": " : ":";
        write_value(out, it.value(), style, depth + 1);
      }
      if (style == Style::Pretty) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

Node from_value(const Value& value) { return node_of(value); }
Node from_value(const OrderedValue& value) { return node_of(value); }

// Recurses through the tree and rebuilds a library value with the same number kinds.
Value to_value(const Node& node) {
  switch (node.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.as_bool();
    case Kind::UInt: return node.as_uint();
    case Kind::Int: return node.as_int();
    case Kind::Float: return node.as_float();
    case Kind::String: return node.as_string();
    case Kind::Array: {
      // Starting from an explicit array keeps an empty one as []. A default Value is null and
      // would stay null when nothing is pushed.
      Value out = Value::array();
      for (const Node& item : node.items()) out.push_back(to_value(item));
      return out;
    }
    case Kind::Object: {
      Value out = Value::object();
      // Assigning by key lets the last repeat win, so members b:1 and b:2 become b:2. Node::find
      // returns the first one, so the two can disagree on such input.
      for (const Member& m : node.members()) out[m.key] = to_value(m.value);
      return out;
    }
  }
  return nullptr;
}

Value f32_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  // The double nearest to the float's shortest digits is written with those
  // same digits.
  std::string digits = format_f32(v);
  // Plain widening would turn 0.1f into 0.10000000149011612. Going through the digits 0.1 gives
  // the double that is written as 0.1 again.
  double widened = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), widened);
  return widened;
}

// Starts at depth 0, so the outermost brackets sit at the left margin. No newline is added after
// the value.
std::string write(const Value& value, Style style) {
  std::string out;
  write_value(out, value, style, 0);
  return out;
}

std::string write(const OrderedValue& value, Style style) {
  std::string out;
  write_value(out, value, style, 0);
  return out;
}

// The result includes the surrounding quotes and can be placed directly into JSON text.
std::string quote(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

}  // namespace vumo::json
