/*
 * Turns a float or double into JSON number text: non-finite values are named first, then the
 * shortest digits are laid out with the point or exponent their magnitude calls for.
 */
#include "base/json/number_format.h"

#include <cmath>

#include "base/text/debug_format.h"

namespace vumo::json {

namespace {

// `max_point` is the largest decimal exponent written without an exponent,
// `min_point` the smallest (exclusive).
std::string layout(const text::ShortestDecimal& d, int max_point, int min_point) {
  std::string out = d.negative ? "-" : "";
  const int len = static_cast<int>(d.digits.size());
  const int kk = d.point;  // value = 0.DIGITS x 10^kk
  const int k = kk - len;  // value = DIGITS x 10^k
  if (d.digits == "0") return out + "0.0";
  // 300 has digits "3" and kk 3, so k is 2: two zeros and ".0" follow.
  if (0 <= k && kk <= max_point) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_point) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (min_point < kk && kk <= 0) {
    // 0.001 has digits "1" and kk -2, giving "0." + "00" + "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (len > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    // One digit stands before the point, so 0.15 x 10^-6 becomes 1.5e-7.
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string non_finite(F v) {
  // NaN fails v < 0 too, so without this test it would read "inf".
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string format_f64(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return layout(text::shortest_decimal(v), 16, -5);
}

std::string format_f32(float v) {
  if (!std::isfinite(v)) return non_finite(v);
  return layout(text::shortest_decimal(v), 13, -6);
}

}  // namespace vumo::json
