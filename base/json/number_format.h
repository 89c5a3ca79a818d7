// Shortest round-trip number text for JSON.
//
// A float is written with the fewest digits that read back as the same value
// of its own width: a 32-bit float is never widened to 64 bits first, so
// 0.1f is written "0.1", not "0.10000000149011612". Whole values keep a
// ".0" ("300.0"); very large and very small magnitudes use an exponent
// without a plus sign ("1e20", "1.5e-7"). The layout is:
//   64-bit: exponent form when the decimal point would sit more than 16
//           digits to the right of the first digit, or more than 5 zeros
//           to the left of it;
//   32-bit: the same with 13 and 6.
#pragma once

#include <string>

namespace vumo::json {

// Non-finite values give "NaN", "inf" and "-inf" (JSON writers put null).
std::string format_f64(double v);
std::string format_f32(float v);

}  // namespace vumo::json
