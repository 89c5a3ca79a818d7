// Registration of a binding with the keyboard implementation the settings
// name (the global-shortcut service, pello-keys, or none), and the cancel
// shortcut, which is registered only while a recording runs.
//
// The dispatchers may be called from any thread except the pello-keys
// manager thread (it would wait for its own answer).
#pragma once

#include <expected>
#include <string>

#include "settings/settings_types.h"
#include "shortcut/app.h"

namespace vumo::shortcut {

std::expected<void, std::string> register_shortcut(ShortcutApp& app, settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_shortcut(ShortcutApp& app, settings::ShortcutBinding binding);

// The same with a named implementation instead of the settings' one.
std::expected<void, std::string> register_shortcut_with(ShortcutApp& app, settings::KeyboardImplementation implementation,
                                                        settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_shortcut_with(ShortcutApp& app,
                                                          settings::KeyboardImplementation implementation,
                                                          settings::ShortcutBinding binding);

// A shortcut another program held, tried again with `implementation`:
// registered (true), or left alone (false) when the binding's latest
// registration is no longer that refusal (a binding change or another
// registration settled it). The check and the registration are one step,
// so a change made meanwhile is never undone. The error is a refusal.
std::expected<bool, std::string> retry_held_shortcut_with(ShortcutApp& app,
                                                          settings::KeyboardImplementation implementation,
                                                          settings::ShortcutBinding binding);

// Stores whether the cancel binding should be registered now and schedules
// `sync_cancel_shortcut` on the asynchronous runtime. Called by a
// recording's start (true), its stop and a cancel (false); never waits.
void set_cancel_shortcut_wanted(ShortcutApp& app, bool wanted);
void schedule_cancel_shortcut(ShortcutApp& app);

// Brings the cancel binding's registration in line with the wanted flag.
// Tasks may run in any order and any number of times: the last one to take
// the lock applies the latest wish. The unregistration removes exactly the
// key text, with exactly the implementation, that was registered.
void sync_cancel_shortcut(ShortcutApp& app);

}  // namespace vumo::shortcut
