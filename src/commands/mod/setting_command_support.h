// Routines the setting commands share: the load-change-write step, string
// names of setting enums with their fallback, and registration of one
// binding under the active keyboard implementation.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "commands/mod/setting_commands.h"
#include "settings/settings_types.h"

namespace vumo::commands {

// Loads the settings, applies `change` and writes them; the write's error.
std::expected<void, std::string> store_change(const SettingCommandDeps& deps,
                                              const std::function<void(settings::AppSettings&)>& change);
// The same, answering the record as written.
std::expected<settings::AppSettings, std::string> store_change_returning(
    const SettingCommandDeps& deps, const std::function<void(settings::AppSettings&)>& change);

// The value whose spelling is exactly `text`; otherwise `fallback`, after the
// warning "Invalid {what} '{text}', defaulting to {fallback's spelling}".
template <class E>
E match_enum(std::string_view text, E fallback, std::string_view what) {
  const auto& names = settings::EnumNames<E>::spellings;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  log::warn(kSettingsLogTarget, "Invalid {} '{}', defaulting to {}", what, text, settings::spelling(fallback));
  return fallback;
}

// Registers or unregisters one binding under the keyboard implementation
// the stored settings name ("none": nothing to do).
std::expected<void, std::string> register_shortcut(const SettingCommandDeps& deps,
                                                   const settings::ShortcutBinding& binding);
std::expected<void, std::string> unregister_shortcut(const SettingCommandDeps& deps,
                                                     const settings::ShortcutBinding& binding);

// Whether the key text suits the implementation: the framework service's
// own check; for pello-keys a non-blank text its parser accepts; anything
// for none.
std::expected<void, std::string> validate_pello_keys_shortcut(const ShortcutService& shortcuts, std::string_view text,
                                                              settings::KeyboardImplementation implementation);

}  // namespace vumo::commands
