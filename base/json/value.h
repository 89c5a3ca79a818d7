// JSON values in memory (nlohmann::json) and their bridge to the strict
// reader and the number writer.
//
// Include this only where values are built or written; headers that many
// files include should stick to "base/json/strict_reader.h" and, for the
// value types' names, "base/json/value_fwd.h".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/json/strict_reader.h"
#include "base/json/value_fwd.h"

namespace vumo::json {

// A node tree for the reader's `Dialect::Value` (no positions). Object
// members come in the value's own order (byte order of the keys for `Value`).
Node from_value(const Value& value);
Node from_value(const OrderedValue& value);

// Back to a value; repeated members keep the later one.
Value to_value(const Node& node);

// A 32-bit float as a number value that is written with the float's own
// shortest digits (0.1f is written 0.1); a non-finite float gives null.
Value f32_value(float v);

enum class Style : std::uint8_t {
  Compact,  // no whitespace at all
  Pretty,   // two-space indent, "key": value, empty [] and {}
};

// JSON text of a value. Strings keep non-ASCII characters as UTF-8 and escape
// only the quote, the backslash and control characters; bytes that are not
// UTF-8 are replaced by U+FFFD. Floats use the shortest round-trip form of
// "base/json/number_format.h"; non-finite floats are written as null.
std::string write(const Value& value, Style style = Style::Compact);
std::string write(const OrderedValue& value, Style style = Style::Compact);

// A JSON string literal (with its quotes) for `s`.
std::string quote(std::string_view s);

}  // namespace vumo::json
