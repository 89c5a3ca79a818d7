/*
 * Turns a variable's text into a switch by validating, trimming and lowering it, then comparing it
 * with the off words; unrecognised text counts as on.
 */
#include "app_env/env_flag.h"

#include <string>

#include "base/text/unicode.h"

namespace vumo::app {

bool parse_env_flag(std::string_view name, platform::SystemValues& system) {
  auto value = system.env(name);
  if (!value || !text::is_valid_utf8(*value)) return false;
  const std::string_view trimmed = text::trim_whitespace(*value);
  if (trimmed.empty()) return false;
  std::string lower(trimmed);
  // Only ASCII letters change, independent of the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

bool parse_env_flag(std::string_view name) { return parse_env_flag(name, platform::system_values()); }

}  // namespace vumo::app
