// The command handlers of the shortcut layer: the once-only shortcut
// set-up, suspension and resumption of every binding, a binding change and
// its reset, and key recording under pello-keys. Each handler is a plain
// function over the shortcut layer's app; the command dispatcher reads the
// arguments and turns the outcome into the command's reply.
//
// Threads: all of them are synchronous commands for the main thread (one at
// a time); they wait for the keyboard implementation's answers there.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings_types.h"
#include "shortcut/app.h"

namespace vumo::commands {

// `initialize_shortcuts`: once per process, registers the bindings with the
// implementation the settings name. A pello-keys start that fails falls back
// to the global-shortcut service and saves that choice.
void initialize_shortcuts(shortcut::ShortcutApp& app);

// `initialize_input_simulator`: creates the input simulator once; a later
// call only logs that it exists. The error is the creation's.
std::expected<void, std::string> initialize_input_simulation(
    const std::function<bool()>& exists, const std::function<std::expected<void, std::string>()>& create);

// `suspend_all_bindings` / `resume_all_bindings`: every binding but "cancel"
// off, or on again ("transcribe_with_post_process" only with post-processing
// on). Failures of single bindings are logged at debug level.
void suspend_all_shortcuts(shortcut::ShortcutApp& app);
void resume_all_shortcuts(shortcut::ShortcutApp& app);

// The bindings of a fresh settings load.
std::map<std::string, settings::ShortcutBinding> get_bindings(shortcut::ShortcutApp& app);

// The reply of `change_binding` and `reset_binding`.
struct BindingResponse {
  bool success = false;
  std::optional<settings::ShortcutBinding> binding;
  std::optional<std::string> error;
  bool operator==(const BindingResponse&) const = default;
};

// {"success":..,"binding":{..}|null,"error":..|null}
std::string binding_response_json(const BindingResponse& response);

// Whether `text` is a usable key text for `implementation`.
std::expected<void, std::string> validate_pello_keys_shortcut(std::string_view text,
                                                              settings::KeyboardImplementation implementation);

// `change_binding`: the old key text off, the new one checked, registered
// and only then saved; on a failure the old one is registered again. A
// command error (blank or refused text) is the unexpected value.
std::expected<BindingResponse, std::string> change_binding_body(shortcut::ShortcutApp& app, const std::string& id,
                                                                const std::string& binding);

// `reset_binding`: `change_binding` with the binding's default text.
std::expected<BindingResponse, std::string> reset_binding(shortcut::ShortcutApp& app, const std::string& id);

// Registers `previous` again; a failure is only logged.
void restore_previous_binding(shortcut::ShortcutApp& app, settings::ShortcutBinding previous);

// `start_pello_keys_recording` / `stop_pello_keys_recording`.
std::expected<void, std::string> start_pello_keys_recording(shortcut::ShortcutApp& app, const std::string& binding_id);
std::expected<void, std::string> stop_pello_keys_recording(shortcut::ShortcutApp& app);

}  // namespace vumo::commands
