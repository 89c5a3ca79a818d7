/*
 * Turns durations, floats, strings and record shapes into diagnostic text. Durations use integer
 * arithmetic alone: a unit is chosen, then the fraction is produced digit by digit. Finite floats
 * are first split into shortest digits and a decimal point position, from which both the debug and
 * the display form are laid out. The record builders append to one string and take values already
 * in debug form, so nested shapes are built from the inside out.
 */
#include "base/text/debug_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text/unicode.h"

namespace vumo::text {

namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

// Integer part, then `fraction` (out of `divisor` x 10) as decimal digits.
std::string decimal_with_unit(std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor,
                              std::optional<int> precision, std::string_view unit) {
  // A fraction of a second in nanoseconds has at most nine digits, and the smaller units have
  // fewer.
  char digits[9];
  int len = 0;
  std::uint32_t frac = fraction;
  std::uint32_t div = divisor;
  const int wanted = precision ? *precision : 9;
  // Long division, with div as the weight of the next digit. For 1.5ms, 500000 over 100000 gives
  // '5' and leaves 0, which ends the loop.
  while (frac > 0 && len < wanted && len < 9 && div > 0) {
    digits[len++] = static_cast<char>('0' + frac / div);
    frac %= div;
    div /= 10;
  }
  // Round half up on what is left over, carrying into the integer part.
  if (frac > 0 && div > 0 && frac >= div * 5) {
    // For 1.96ms at precision 1, the digit is 9 and 60000 is left against a half of 50000, so the
    // 9 turns to 0 and the integer part becomes 2: "2.0ms".
    bool carry = true;
    for (int i = len - 1; i >= 0 && carry; --i) {
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        carry = false;
      }
    }
    if (carry) ++integer;
  }
  std::string out = std::to_string(integer);
  int shown = len;
  if (!precision) {
    while (shown > 0 && digits[shown - 1] == '0') --shown;
  }
  if (shown > 0 || (precision && *precision > 0)) {
    out += '.';
    out.append(digits, static_cast<std::size_t>(shown));
    // The division stops once nothing is left, so 1.5ms at precision 3 gets its missing zeros
    // here: "1.500ms".
    if (precision && *precision > shown) out.append(static_cast<std::size_t>(*precision - shown), '0');
  }
  out += unit;
  return out;
}

// Reads digits and exponent back out of the shortest scientific text: 12.5 prints as 1.25e+01,
// giving digits 125 and point 1 + 1 = 2.
template <class F>
ShortestDecimal shortest_of(F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  ShortestDecimal out;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    out.negative = true;
    ++i;
  }
  while (i < s.size() && s[i] != 'e') {
    if (s[i] != '.') out.digits += s[i];
    ++i;
  }
  int exponent = 0;
  if (i < s.size()) exponent = std::atoi(std::string(s.substr(i + 1)).c_str());
  out.point = exponent + 1;
  if (out.digits == "0") out.point = 1;
  return out;
}

// With digits 125, point -2 gives 0.00125, point 2 gives 12.5 and point 5 gives 12500.
std::string plain_decimal(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  const int len = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - len), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

template <class F>
std::string non_finite(F v) {
  // NaN compares false with everything, so without this test it would print as inf.
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

template <class F>
std::string debug_float(F v) {
  if (!std::isfinite(v)) return non_finite(v);
  ShortestDecimal d = shortest_decimal(v);
  F magnitude = std::fabs(v);
  // Zero lies below the lower limit yet must print as 0.0, so it is excluded. The limits are
  // converted to F, so a float 1e-4 equals its limit and keeps the plain form.
  if (magnitude != 0 && (magnitude < F(1e-4) || magnitude >= F(1e16))) {
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    // The point now stands after the first digit instead of before it, so the exponent is one
    // less: 1.5e-7 has point -6.
    out += std::to_string(d.point - 1);
    return out;
  }
  std::string out = plain_decimal(d);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

template <class F>
std::string display_float(F v) {
  if (!std::isfinite(v)) return non_finite(v);
  return plain_decimal(shortest_decimal(v));
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds d, std::optional<int> precision) {
  if (precision && *precision < 0) precision = 0;
  const std::uint64_t total = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  const std::uint64_t secs = total / kNanosPerSec;
  const auto nanos = static_cast<std::uint32_t>(total % kNanosPerSec);
  // The divisor is a tenth of the chosen unit in nanoseconds, the weight of the first fractional
  // digit.
  if (secs > 0) return decimal_with_unit(secs, nanos, 100'000'000, precision, "s");
  if (nanos >= 1'000'000) return decimal_with_unit(nanos / 1'000'000, nanos % 1'000'000, 100'000, precision, "ms");
  if (nanos >= 1'000) return decimal_with_unit(nanos / 1'000, nanos % 1'000, 100, precision, "\u00b5s");
  return decimal_with_unit(nanos, 0, 1, precision, "ns");
}

ShortestDecimal shortest_decimal(double v) { return shortest_of(v); }
ShortestDecimal shortest_decimal(float v) { return shortest_of(v); }

std::string debug_f64(double v) { return debug_float(v); }
std::string debug_f32(float v) { return debug_float(v); }
std::string display_f64(double v) { return display_float(v); }
std::string display_f32(float v) { return display_float(v); }

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  // The loop has no step of its own: next_code_point moves i forward.
  while (i < s.size()) {
    // Each maximal invalid piece shows as one U+FFFD.
    const char32_t cp = text::next_code_point(s, i);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char hex[16];
          auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
          (void)ec;
          out += "\\u{" + std::string(hex, static_cast<std::size_t>(end - hex)) + "}";
        } else {
          text::append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

// The opening brace waits for the first field, so a name without fields stays bare.
DebugStruct& DebugStruct::field(std::string_view name, std::string_view value_debug) {
  out_ += any_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += value_debug;
  any_ = true;
  return *this;
}

// The closing brace goes only into the returned copy; out_ itself stays open.
std::string DebugStruct::finish() { return any_ ? out_ + " }" : out_; }

DebugTuple& DebugTuple::field(std::string_view value_debug) {
  out_ += any_ ? ", " : "(";
  out_ += value_debug;
  any_ = true;
  return *this;
}

std::string DebugTuple::finish() { return any_ ? out_ + ")" : out_; }

DebugList& DebugList::entry(std::string_view value_debug) {
  if (any_) out_ += ", ";
  out_ += value_debug;
  any_ = true;
  return *this;
}

std::string DebugList::finish() { return out_ + "]"; }

DebugMap& DebugMap::entry(std::string_view key_debug, std::string_view value_debug) {
  if (any_) out_ += ", ";
  out_ += key_debug;
  out_ += ": ";
  out_ += value_debug;
  any_ = true;
  return *this;
}

std::string DebugMap::finish() { return out_ + "}"; }

}  // namespace vumo::text
