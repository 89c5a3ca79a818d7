// Strict, typed reading of JSON.
//
// Two steps. `parse` turns JSON text into a `Node` tree that keeps what a
// plain JSON value forgets: members in document order, repeated member names,
// the kind of every number (non-negative integer, negative integer, float) and
// the line and column of every value. A `Reader` then turns nodes into typed
// values with one consistent set of error texts:
//
//   invalid type: integer `5`, expected a boolean
//   invalid value: integer `-1`, expected u64
//   invalid length 68, expected fewer elements in array
//   missing field `path`        duplicate field `pnc`
//   unknown variant `feed`, expected one of `Hello`, `Load`, ...
//
// Values are described as "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence" and "map".
//
// The reader speaks two dialects, because the same record may be read from
// two sources:
// - `Dialect::Text`: the node came from `parse`, i.e. from text read on the
//   fly (worker pipes, the bundled catalog). Errors end with
//   " at line L column C"; an enumeration that is neither a string nor an
//   object, and a second member in a one-member enumeration object, are
//   "expected value"; a positional record with too many elements is
//   "trailing characters".
// - `Dialect::Value`: the node came from a JSON value already in memory
//   (`from_value` in "base/json/value.h", e.g. the settings store). Errors
//   carry no position; an enumeration of the wrong kind is "invalid type: X,
//   expected string or map", an object with other than one member is
//   "invalid value: map, expected map with a single key", and a positional
//   record with too many elements is "invalid length N, expected fewer
//   elements in array".
//
// A typical record reader:
//
//   static constexpr json::FieldSpec kFields[] = {{"path", true}, {"backend", true}};
//   static constexpr json::RecordSpec kLoad{"struct variant Request::Load", kFields};
//   Load out;
//   auto status = reader.record(node, kLoad, [&](std::size_t field, const json::Node& v) -> json::Status {
//     switch (field) {
//       case 0: return json::store(reader.string(v, "path string"), out.path);
//       ...
//     }
//   });
//
// Everything here is pure and thread safe; the header does not depend on any
// JSON library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vumo::json {

// A place in the text: `line` from 1; `column` counts the bytes consumed on
// that line (so the first character of a line is at column 1). Line 0 means
// "unknown" (nodes that did not come from text).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  bool operator==(const Position&) const = default;
};

class Error {
 public:
  explicit Error(std::string message, Position at = {}) : message_(std::move(message)), at_(at) {}

  // The bare message, e.g. "missing field `path`".
  const std::string& message() const { return message_; }
  Position position() const { return at_; }
  // The message followed by " at line L column C" when the position is known.
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  Position at_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Moves a read value into `out`, or passes the error on:
//   return json::store(reader.boolean(v), out.enabled);
template <class T, class U>
Status store(Result<T> r, U& out) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

struct Member;

// One JSON value with its place in the text.
class Node {
 public:
  Node() = default;
  static Node null();
  static Node boolean(bool v);
  static Node uinteger(std::uint64_t v);
  // Negative values become Int nodes, others UInt nodes.
  static Node integer(std::int64_t v);
  static Node floating(double v);
  static Node string(std::string v);
  static Node array();
  static Node array(std::vector<Node> items);
  static Node object();
  static Node object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const { return kind_ == Kind::UInt || kind_ == Kind::Int || kind_ == Kind::Float; }

  bool as_bool() const { return bool_; }
  std::uint64_t as_uint() const { return uint_; }  // Kind::UInt
  std::int64_t as_int() const { return int_; }     // Kind::Int (always negative)
  double as_float() const { return float_; }       // Kind::Float
  // Any number as a double.
  double as_number() const;
  const std::string& as_string() const { return string_; }
  const std::vector<Node>& items() const { return items_; }
  std::vector<Node>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The first member named `key`, or nullptr.
  const Node* find(std::string_view key) const;

  // Where the value starts (before its first character) and ends (after its
  // last character).
  Position start;
  Position end;

 private:
  explicit Node(Kind kind);
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::uint64_t uint_ = 0;
  std::int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<Node> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Position key_end;  // just after the key's closing quote
  Node value;
};

// Defined once `Member` is complete: making a Node needs its destructor.
inline Node::Node(Kind kind) : kind_(kind) {}
inline Node Node::null() { return Node(Kind::Null); }
inline Node Node::array() { return array(std::vector<Node>{}); }
inline Node Node::object() { return object(std::vector<Member>{}); }

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted.
  std::size_t max_depth = 128;
};

// Parses exactly one JSON value; only JSON whitespace may follow it. Strict
// standard JSON: no comments, no trailing commas, no byte-order mark, strings
// must be UTF-8. Syntax errors read like "trailing characters",
// "EOF while parsing a value", "expected value" or "recursion limit
// exceeded", with their position.
Result<Node> parse(std::string_view text, const ParseOptions& options = {});

// "null", "boolean `true`", "integer `-5`", "floating point `300.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

// "one of `a`, `b`, `c`", "`a` or `b`", "`a`"; "there are no variants" /
// "there are no fields" must be chosen by the caller for an empty list.
std::string one_of(std::span<const std::string_view> names);

enum class Dialect : std::uint8_t { Text, Value };

struct FieldSpec {
  std::string_view name;
  // A required field that is absent fails the read; an optional one keeps
  // whatever default the caller put in place before reading.
  bool required = false;
};

struct RecordSpec {
  // What a value of the wrong kind is expected to be: "struct RunOptions".
  // A positional form that is too short expects this text followed by
  // " with N elements".
  std::string_view expecting;
  // The fields in declaration order (the order of the positional form).
  std::span<const FieldSpec> fields;
  // Refuse members that are not fields ("unknown field `x`, expected ...")
  // instead of skipping them.
  bool deny_unknown_fields = false;
};

// A variant picked by `Reader::variant`.
struct Variant {
  std::size_t index = 0;
  // The value given with the name (object form), or nullptr (bare string).
  const Node* payload = nullptr;
  // The whole value the variant was read from.
  const Node* node = nullptr;
};

class Reader {
 public:
  explicit Reader(Dialect dialect) : dialect_(dialect) {}
  Dialect dialect() const { return dialect_; }

  // ---- Error texts ----------------------------------------------------------
  Error invalid_type(const Node& found, std::string_view expected) const;
  Error invalid_value(const Node& found, std::string_view expected) const;
  Error invalid_length(std::size_t length, std::string_view expected, Position at = {}) const;
  Error missing_field(std::string_view name, const Node& object) const;
  Error duplicate_field(const Member& member) const;
  Error unknown_field(const Member& member, std::span<const FieldSpec> fields) const;
  Error unknown_variant(std::string_view name, std::span<const std::string_view> names, Position at) const;
  // Any other message, placed at the end of `at`.
  Error custom(std::string message, const Node& at) const;

  // ---- Plain values ---------------------------------------------------------
  Result<bool> boolean(const Node& node, std::string_view expected = "a boolean") const;
  Result<std::string> string(const Node& node, std::string_view expected = "a string") const;
  Result<float> f32(const Node& node, std::string_view expected = "f32") const;
  Result<double> f64(const Node& node, std::string_view expected = "f64") const;

  // An integer of type T. Floats (even whole ones) are refused as an invalid
  // type; integers outside T's range are an invalid value. `expected`
  // defaults to the type's short name ("u32", "i32", "u64", ...).
  template <class T>
  Result<T> integer(const Node& node, std::string_view expected = int_name<T>()) const;

  // null gives nullopt; anything else is read with `read` (node -> Result<T>).
  template <class F>
  auto optional(const Node& node, F&& read) const
      -> Result<std::optional<typename std::invoke_result_t<F&, const Node&>::value_type>>;

  // An array read element by element with `read` (node -> Result<T>).
  template <class F>
  auto sequence(const Node& node, F&& read, std::string_view expected = "a sequence") const
      -> Result<std::vector<typename std::invoke_result_t<F&, const Node&>::value_type>>;

  // An object, entry by entry in document order: `on_entry(key, value)` ->
  // Status. Repeated keys are all visited; the caller decides (inserting into
  // a map keeps the later value).
  template <class F>
  Status map(const Node& node, F&& on_entry, std::string_view expected = "a map") const;

  // A record from an object (members in any order; undeclared members
  // skipped; a repeated member fails with "duplicate field"; required fields
  // checked at the end in declaration order) or from an array (values in
  // declaration order; missing trailing optional fields keep their
  // defaults). `on_field(index, value)` -> Status reads one field.
  template <class F>
  Status record(const Node& node, const RecordSpec& spec, F&& on_field) const;

  // An enumeration value: a bare string naming the variant, or an object
  // whose only member is named after it and holds the payload.
  // `on_variant(const Variant&)` -> Status reads the payload (see `unit`,
  // `newtype`, `payload`). Names are compared exactly.
  template <class F>
  Status variant(const Node& node, std::span<const std::string_view> names, F&& on_variant) const;

  // A variant without data: the bare name, or the object form with null.
  Result<std::size_t> unit_variant(const Node& node, std::span<const std::string_view> names) const;

  // Payload checks for `variant` callbacks.
  // No data: bare name or null ("invalid type: X, expected unit").
  Status unit(const Variant& v) const;
  // One value: the bare name fails ("invalid type: unit variant, expected
  // newtype variant").
  Result<const Node*> newtype(const Variant& v) const;
  // A record payload: the bare name fails ("invalid type: unit variant,
  // expected struct variant").
  Result<const Node*> payload(const Variant& v, std::string_view expected = "struct variant") const;

  template <class T>
  static constexpr std::string_view int_name();

 private:
  Position at_end(const Node& n) const;
  Position at_peek(const Node& n) const;
  Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names,
                                    Position at) const;
  Error expected_value(Position at) const;

  Dialect dialect_;
};

// ---- Template definitions ----------------------------------------------------

template <class T>
constexpr std::string_view Reader::int_name() {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

template <class T>
Result<T> Reader::integer(const Node& node, std::string_view expected) const {
  using L = std::numeric_limits<T>;
  switch (node.kind()) {
    case Kind::UInt:
      if (node.as_uint() > static_cast<std::uint64_t>(L::max())) return std::unexpected(invalid_value(node, expected));
      return static_cast<T>(node.as_uint());
    case Kind::Int:
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(invalid_value(node, expected));
      } else {
        if (node.as_int() < static_cast<std::int64_t>(L::min())) return std::unexpected(invalid_value(node, expected));
        return static_cast<T>(node.as_int());
      }
    default:
      return std::unexpected(invalid_type(node, expected));
  }
}

template <class F>
auto Reader::optional(const Node& node, F&& read) const
    -> Result<std::optional<typename std::invoke_result_t<F&, const Node&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Node&>::value_type;
  if (node.is_null()) return std::optional<T>();
  auto r = read(node);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

template <class F>
auto Reader::sequence(const Node& node, F&& read, std::string_view expected) const
    -> Result<std::vector<typename std::invoke_result_t<F&, const Node&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Node&>::value_type;
  if (node.kind() != Kind::Array) return std::unexpected(invalid_type(node, expected));
  std::vector<T> out;
  out.reserve(node.items().size());
  for (const Node& item : node.items()) {
    auto r = read(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class F>
Status Reader::map(const Node& node, F&& on_entry, std::string_view expected) const {
  if (node.kind() != Kind::Object) return std::unexpected(invalid_type(node, expected));
  for (const Member& m : node.members()) {
    Status s = on_entry(std::string_view(m.key), m.value);
    if (!s) return s;
  }
  return {};
}

template <class F>
Status Reader::record(const Node& node, const RecordSpec& spec, F&& on_field) const {
  const std::size_t nfields = spec.fields.size();
  if (node.kind() == Kind::Object) {
    std::vector<bool> seen(nfields, false);
    for (const Member& m : node.members()) {
      std::size_t index = nfields;
      for (std::size_t i = 0; i < nfields; ++i) {
        if (spec.fields[i].name == m.key) {
          index = i;
          break;
        }
      }
      if (index == nfields) {
        if (spec.deny_unknown_fields) return std::unexpected(unknown_field(m, spec.fields));
        continue;
      }
      if (seen[index]) return std::unexpected(duplicate_field(m));
      seen[index] = true;
      Status s = on_field(index, m.value);
      if (!s) return s;
    }
    for (std::size_t i = 0; i < nfields; ++i) {
      if (spec.fields[i].required && !seen[i]) return std::unexpected(missing_field(spec.fields[i].name, node));
    }
    return {};
  }
  if (node.kind() == Kind::Array) {
    const auto& items = node.items();
    for (std::size_t i = 0; i < nfields; ++i) {
      if (i < items.size()) {
        Status s = on_field(i, items[i]);
        if (!s) return s;
      } else if (spec.fields[i].required) {
        std::string expected(spec.expecting);
        expected += " with " + std::to_string(nfields) + (nfields == 1 ? " element" : " elements");
        Position at = node.end;
        if (at.known() && at.column > 0) --at.column;
        return std::unexpected(invalid_length(items.size(), expected, at));
      }
    }
    if (items.size() > nfields) {
      if (dialect_ == Dialect::Text) return std::unexpected(Error("trailing characters", at_peek(items[nfields])));
      return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    }
    return {};
  }
  return std::unexpected(invalid_type(node, spec.expecting));
}

template <class F>
Status Reader::variant(const Node& node, std::span<const std::string_view> names, F&& on_variant) const {
  if (node.kind() == Kind::String) {
    auto index = variant_index(node.as_string(), names, at_end(node));
    if (!index) return std::unexpected(std::move(index.error()));
    return on_variant(Variant{*index, nullptr, &node});
  }
  if (node.kind() == Kind::Object) {
    const auto& members = node.members();
    if (dialect_ == Dialect::Value) {
      if (members.size() != 1) return std::unexpected(invalid_value(node, "map with a single key"));
    } else if (members.empty()) {
      return std::unexpected(expected_value(at_end(node)));
    }
    const Member& first = members.front();
    auto index = variant_index(first.key, names, first.key_end);
    if (!index) return std::unexpected(std::move(index.error()));
    Status s = on_variant(Variant{*index, &first.value, &node});
    if (!s) return s;
    if (members.size() > 1) return std::unexpected(expected_value(first.value.end));
    return {};
  }
  if (dialect_ == Dialect::Value) return std::unexpected(invalid_type(node, "string or map"));
  return std::unexpected(expected_value(at_peek(node)));
}

}  // namespace vumo::json
