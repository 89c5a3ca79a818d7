#include "app_env/env_flag.h"

#include <string>

namespace vumo::app {
namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool parse_env_flag(std::string_view name, platform::SystemValues& system) {
  auto value = system.env(name);
  if (!value || !platform::is_valid_utf8(*value)) return false;
  std::string_view text = *value;
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

bool parse_env_flag(std::string_view name) { return parse_env_flag(name, platform::system_values()); }

}  // namespace vumo::app
