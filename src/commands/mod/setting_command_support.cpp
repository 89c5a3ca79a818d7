/*
 * Routes one shortcut binding to the service function that belongs to a keyboard implementation,
 * and checks shortcut texts the same way. Registering and unregistering look the implementation up
 * in the stored settings, while the check is told which one to use. A service function that was
 * not supplied becomes an error text, and the implementation "none" succeeds without doing
 * anything.
 */
#include "commands/mod/setting_command_support.h"

#include "base/text/unicode.h"
#include "pello-keys/hotkey.h"

namespace vumo::commands {

namespace {

constexpr std::string_view kNotAvailable = "the shortcut service is not available";

// Calling an empty std::function would throw, so a missing one is answered as an ordinary error.
std::expected<void, std::string> call(const std::function<ShortcutService::Result(const settings::ShortcutBinding&)>& fn,
                                      const settings::ShortcutBinding& binding) {
  if (!fn) return std::unexpected(std::string(kNotAvailable));
  return fn(binding);
}

}  // namespace

std::expected<void, std::string> register_shortcut(const SettingCommandDeps& deps,
                                                   const settings::ShortcutBinding& binding) {
  // The implementation is read on each call. Code that switches it must therefore unregister the
  // old bindings before it stores the new name, or the wrong service is asked.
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

// Because the implementation is a parameter, a text can be checked against one that is not stored
// yet.
std::expected<void, std::string> validate_pello_keys_shortcut(const ShortcutService& shortcuts, std::string_view text,
                                                              settings::KeyboardImplementation implementation) {
  switch (implementation) {
    case settings::KeyboardImplementation::Framework:
      if (!shortcuts.validate_framework_shortcut) return std::unexpected(std::string(kNotAvailable));
      return shortcuts.validate_framework_shortcut(text);
    case settings::KeyboardImplementation::PelloKeys: {
      // Trimming is only for the blank test; the parser gets the text as it was sent.
      if (text::trim_whitespace(text).empty()) return std::unexpected(std::string("Shortcut cannot be empty"));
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
