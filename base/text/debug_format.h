// The debug forms that log lines and error texts print.
//
// Durations, floats, quoted strings, optional values and record shapes are
// written the way diagnostic output has always shown them, so that log lines
// keep their familiar look:
//
//   debug_duration(1500us)           -> "1.5ms"
//   debug_duration(30s)              -> "30s"
//   debug_f64(300.0)                 -> "300.0"
//   debug_str("a\"b")                -> "\"a\\\"b\""
//   debug_optional(std::optional(3)) -> "Some(3)"
//   DebugStruct("Point").field("x", "1").finish() -> "Point { x: 1 }"
//
// Everything here is pure and thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vumo::text {

// ---- Durations --------------------------------------------------------------

// A decimal number in the largest of s, ms, µs and ns in which the value is
// at least one, with the unit right after it and no trailing zeros:
// "2.000000001s", "1.5ms", "250µs", "0ns". With `precision`, exactly that many
// fractional digits, rounded half up ("1.50ms" for precision 2). Negative
// durations print as zero.
std::string debug_duration(std::chrono::nanoseconds d, std::optional<int> precision = std::nullopt);

template <class Rep, class Period>
std::string debug_duration(std::chrono::duration<Rep, Period> d,
                           std::optional<int> precision = std::nullopt) {
  return debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d), precision);
}

// ---- Floats -----------------------------------------------------------------

// The shortest decimal that reads back as the same value, split into its
// parts: value = 0.DIGITS x 10^point, e.g. 12.5 -> {"125", 2}. Zero gives
// {"0", 1}. Only for finite values.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
ShortestDecimal shortest_decimal(double v);
ShortestDecimal shortest_decimal(float v);

// Debug form: shortest round-trip digits, always with a fraction or an
// exponent ("1.0", "0.1", "1e16", "1.5e-7", "-0.0", "NaN", "inf", "-inf").
// The exponent form is used below 1e-4 and from 1e16 on.
std::string debug_f64(double v);
std::string debug_f32(float v);

// Display form: shortest round-trip digits, never an exponent, no ".0" for
// whole numbers ("1", "0.1", "100000000000000000000").
std::string display_f64(double v);
std::string display_f32(float v);

// ---- Strings ----------------------------------------------------------------

// `s` in double quotes with \0 \t \r \n \\ \" escaped and other control
// characters written as \u{hex}. Bytes that are not UTF-8 show as U+FFFD.
std::string debug_str(std::string_view s);

// ---- Values -----------------------------------------------------------------

// Debug form of plain values: numbers as above, booleans as true/false,
// strings quoted.
inline std::string debug_value(bool v) { return v ? "true" : "false"; }
inline std::string debug_value(double v) { return debug_f64(v); }
inline std::string debug_value(float v) { return debug_f32(v); }
inline std::string debug_value(std::string_view v) { return debug_str(v); }
inline std::string debug_value(const std::string& v) { return debug_str(v); }
inline std::string debug_value(const char* v) { return debug_str(v); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string debug_value(T v) {
  return std::to_string(v);
}

// "Some(" + the value's debug form + ")", or "None".
template <class T>
std::string debug_optional(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug_value(*v) + ")";
}
// Same, with the inner form produced by `inner`.
template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F&& inner) {
  if (!v) return "None";
  return "Some(" + std::string(inner(*v)) + ")";
}

// "Name { a: 1, b: 2 }"; just "Name" without fields.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, std::string_view value_debug);
  std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

// "Name(a, b)"; just "Name" without fields.
class DebugTuple {
 public:
  explicit DebugTuple(std::string_view name) : out_(name) {}
  DebugTuple& field(std::string_view value_debug);
  std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

// "[a, b]".
class DebugList {
 public:
  DebugList& entry(std::string_view value_debug);
  std::string finish();

 private:
  std::string out_ = "[";
  bool any_ = false;
};

// "{k: v, k2: v2}" (keys and values already in debug form).
class DebugMap {
 public:
  DebugMap& entry(std::string_view key_debug, std::string_view value_debug);
  std::string finish();

 private:
  std::string out_ = "{";
  bool any_ = false;
};

}  // namespace vumo::text
