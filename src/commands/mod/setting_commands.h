// The commands of the settings page that change settings: one command per
// setting (plain setters and setters with immediate effects), the binding
// and keyboard-implementation commands, and the post-processing provider
// and prompt commands.
//
//   auto deps = std::make_shared<commands::SettingCommandDeps>(store, events);
//   deps->effects.sync_tray = [&tray] { tray.sync(); };   // ... the effects this build has
//   commands::register_setting_commands(registry, deps);
//
// Every command loads the whole settings record, changes its field, writes
// the record back and then runs its effects. A failed write is the
// command's failure (the write's error text); nothing after the write runs
// then. Numbers are stored within the ranges the settings page offers.
// Setting enums received as plain strings fall back to a fixed value with a
// warning (target "vumo_app_lib::shortcut").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/events/event_sink.h"
#include "commands/mod/setting_services.h"
#include "ipc/dispatcher.h"
#include "settings/settings_store.h"

namespace vumo::commands {

inline constexpr std::string_view kSettingsLogTarget = "vumo_app_lib::shortcut";
inline constexpr std::string_view kSettingsChangedEvent = "settings-changed";
inline constexpr std::string_view kThemeChangedEvent = "theme-changed";

struct SettingCommandDeps {
  SettingCommandDeps(settings::SettingsStore& store, EventSink& sink) : settings(store), events(sink) {}

  settings::SettingsStore& settings;
  EventSink& events;
  SettingEffects effects;
  ShortcutService shortcuts;
};

// Registers every setting, binding, keyboard-implementation, provider and
// prompt command. `deps` (and what it refers to) lives as long as the
// registry's handlers.
void register_setting_commands(ipc::CommandRegistry& registry, std::shared_ptr<const SettingCommandDeps> deps);

// The parts, registered by `register_setting_commands`.
void register_plain_setting_commands(ipc::CommandRegistry& registry, std::shared_ptr<const SettingCommandDeps> deps);
void register_binding_commands(ipc::CommandRegistry& registry, std::shared_ptr<const SettingCommandDeps> deps);
void register_post_process_commands(ipc::CommandRegistry& registry, std::shared_ptr<const SettingCommandDeps> deps);

// The language switch shared by `change_selected_language_setting` and the
// tray's language menu: stores `selected_language`, refreshes the tray and
// sends "settings-changed".
std::expected<void, std::string> switch_selected_language(const SettingCommandDeps& deps, std::string language);

// The binding routines the shortcut commands share: change one binding
// (unregister, check, register, store), and take every binding but "cancel"
// out of service and back (recording a new key combination).
std::expected<ipc::BindingResponse, std::string> change_binding_body(const SettingCommandDeps& deps,
                                                                     const std::string& id, const std::string& text);
void suspend_all_shortcuts(const SettingCommandDeps& deps);
void resume_all_shortcuts(const SettingCommandDeps& deps);

// `change_keyboard_implementation_setting`.
std::expected<ipc::ImplementationChangeResult, std::string> change_keyboard_implementation(
    const SettingCommandDeps& deps, const std::string& text);

// "settings-changed" with {"setting": key, "value": value_json}.
void emit_setting_changed(EventSink& events, std::string_view key, std::string_view value_json);

// Whether update checks are locked off: a constant of this build, the same
// for every reader.
bool update_checks_locked();
inline constexpr std::string_view kUpdateChecksLockedText =
    "Update checks are disabled by system configuration (VUMO_DISABLE_UPDATER)";

}  // namespace vumo::commands
