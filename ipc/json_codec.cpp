#include "ipc/json_codec.h"

#include <charconv>
#include <cmath>

#include "base/json/number_format.h"
#include "base/json/value.h"

namespace vumo::ipc {

void write_json_string(std::string& out, std::string_view s) { out += json::quote(s); }

void write_json_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The float's own shortest digits, written the way every other writer of
  // the application writes a 32-bit value (through the double they name).
  std::string digits = json::format_f32(v);
  double widened = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), widened);
  out += json::format_f64(widened);
}

void write_json_f64(std::string& out, double v) { out += std::isfinite(v) ? json::format_f64(v) : "null"; }

}  // namespace vumo::ipc
