// The keyboard implementation over the shell's global-shortcut service:
// checking key text for it, registering and unregistering one binding, the
// handler the service calls, and the start-up registration.
//
// Any thread may call these; the service does its work on its own thread
// while the caller waits. The handler runs on the service's thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "settings/settings_types.h"
#include "shortcut/app.h"

namespace vumo::shortcut {

// Blank text, the fn key, modifiers alone and text the service cannot read
// are refused with their texts.
std::expected<void, std::string> validate_service_shortcut(std::string_view text);

// A binding holds one combination: registering another one of it takes the
// earlier one off.
std::expected<void, std::string> register_service_shortcut(ShortcutApp& app, settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_service_shortcut(ShortcutApp& app, settings::ShortcutBinding binding);
// The retry of a held shortcut (`retry_held_shortcut_with`, registration.h).
std::expected<bool, std::string> retry_service_shortcut(ShortcutApp& app, settings::ShortcutBinding binding);

// The service's handler for one registration: ignores events of any other
// combination, forwards the rest to `handle_shortcut_event` with the
// service's text form of the combination and the key event's time.
void on_service_shortcut_event(ShortcutApp& app, const std::string& binding_id, const shell::Accelerator& own,
                               const shell::Accelerator& event, shell::ShortcutState state,
                               std::optional<std::uint32_t> time = std::nullopt);

// Registers the built-in bindings (not "cancel"; "transcribe_with_post_process"
// only with post-processing on) from the settings, or their defaults; a
// failing binding is logged and the others go on.
void init_service_shortcuts(ShortcutApp& app);

}  // namespace vumo::shortcut
