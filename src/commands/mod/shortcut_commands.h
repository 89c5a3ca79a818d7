// The command handlers of the shortcut layer: the once-only shortcut
// set-up, and key recording under pello-keys with the suspension and
// resumption of every binding around it. (Changing a binding is a setting
// command: `change_binding_body` in setting_commands.h.) Each handler is a plain
// function over the shortcut layer's app; the command dispatcher reads the
// arguments and turns the outcome into the command's reply.
//
// Threads: all of them are synchronous commands for the main thread (one at
// a time); they wait for the keyboard implementation's answers there.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "settings/settings_types.h"
#include "shortcut/app.h"

namespace vumo::commands {

// `initialize_shortcuts`: once per process, registers the bindings with the
// implementation the settings name. A pello-keys start that fails falls back
// to the global-shortcut service and saves that choice.
void initialize_shortcuts(shortcut::ShortcutApp& app);

// At start-up, before the main window's page has loaded: for a user who
// finished the first-run guide the page asks for the shortcuts as soon as it
// runs, so they are registered now instead, seconds earlier (the web process
// and the page take that long to start); the page's own call then finds them
// registered. During the guide they wait for the step that asks for them.
// Returns whether it registered them. Main thread, like the command.
bool initialize_shortcuts_at_start(shortcut::ShortcutApp& app);

// `initialize_input_simulator`: creates the input simulator once; a later
// call only logs that it exists. The error is the creation's.
std::expected<void, std::string> initialize_input_simulation(
    const std::function<bool()>& exists, const std::function<std::expected<void, std::string>()>& create);

// Every binding but "cancel" off, or on again ("transcribe_with_post_process" only with post-processing
// on). Failures of single bindings are logged at debug level.
void suspend_all_shortcuts(shortcut::ShortcutApp& app);
void resume_all_shortcuts(shortcut::ShortcutApp& app);

// `start_pello_keys_recording` / `stop_pello_keys_recording`.
std::expected<void, std::string> start_pello_keys_recording(shortcut::ShortcutApp& app, const std::string& binding_id);
std::expected<void, std::string> stop_pello_keys_recording(shortcut::ShortcutApp& app);

}  // namespace vumo::commands
