#include "commands/mod/setting_command_support.h"

#include "pello-keys/hotkey.h"

namespace vumo::commands {

namespace {

constexpr std::string_view kNotAvailable = "the shortcut service is not available";

std::expected<void, std::string> call(const std::function<ShortcutService::Result(const settings::ShortcutBinding&)>& fn,
                                      const settings::ShortcutBinding& binding) {
  if (!fn) return std::unexpected(std::string(kNotAvailable));
  return fn(binding);
}

// Length of the White_Space character at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  for (std::string_view seq : {"\u0085", "\u00A0", "\u1680", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"})
    if (auto n = is(seq)) return n;
  // U+2000..U+200A: E2 80 80..8A
  if (s.size() >= 3 && b == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Length of the White_Space character that ends `s`, or 0.
std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (auto n = space_at(text)) text.remove_prefix(n);
  while (auto n = space_before_end(text)) text.remove_suffix(n);
  return text;
}

std::expected<void, std::string> register_shortcut(const SettingCommandDeps& deps,
                                                   const settings::ShortcutBinding& binding) {
  switch (deps.settings.get_settings().keyboard_implementation) {
    case settings::KeyboardImplementation::Framework:
      return call(deps.shortcuts.register_framework_shortcut, binding);
    case settings::KeyboardImplementation::PelloKeys:
      return call(deps.shortcuts.register_pello_keys_shortcut, binding);
    case settings::KeyboardImplementation::None:
      break;
  }
  return {};
}

std::expected<void, std::string> unregister_shortcut(const SettingCommandDeps& deps,
                                                     const settings::ShortcutBinding& binding) {
  switch (deps.settings.get_settings().keyboard_implementation) {
    case settings::KeyboardImplementation::Framework:
      return call(deps.shortcuts.unregister_framework_shortcut, binding);
    case settings::KeyboardImplementation::PelloKeys:
      return call(deps.shortcuts.unregister_pello_keys_shortcut, binding);
    case settings::KeyboardImplementation::None:
      break;
  }
  return {};
}

std::expected<void, std::string> validate_pello_keys_shortcut(const ShortcutService& shortcuts, std::string_view text,
                                                              settings::KeyboardImplementation implementation) {
  switch (implementation) {
    case settings::KeyboardImplementation::Framework:
      if (!shortcuts.validate_framework_shortcut) return std::unexpected(std::string(kNotAvailable));
      return shortcuts.validate_framework_shortcut(text);
    case settings::KeyboardImplementation::PelloKeys: {
      if (trim_unicode_whitespace(text).empty()) return std::unexpected(std::string("Shortcut cannot be empty"));
      auto parsed = pello_keys::parse_hotkey(text);
      if (!parsed) return std::unexpected("Invalid shortcut for PelloKeys: " + pello_keys::to_string(parsed.error()));
      return {};
    }
    case settings::KeyboardImplementation::None:
      break;
  }
  return {};
}

}  // namespace vumo::commands
