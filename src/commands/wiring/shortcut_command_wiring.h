// Connects the shortcut layer to the commands: its own commands (the
// once-only shortcut set-up and key recording under pello-keys), the
// registration primitives that the binding and keyboard-implementation
// commands of the settings page use, and the set-up of the input simulator.
//
//   auto app = std::make_shared<shortcut::ShortcutApp>(std::move(services));
//   setting_deps->shortcuts = commands::shortcut_service(app);   // before the setting commands register
//   commands::register_shortcut_commands(registry, app);
//
// Threads: these are synchronous commands, run on the main thread; they wait
// for the keyboard implementations' answers, which come from their own threads.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "commands/mod/setting_services.h"
#include "ipc/dispatcher.h"
#include "shortcut/app.h"

namespace vumo::commands {

// The registration primitives of both keyboard implementations over `app`
// (which the primitives keep alive). A null app gives empty primitives.
ShortcutService shortcut_service(std::shared_ptr<shortcut::ShortcutApp> app);

// Registers `initialize_shortcuts`, `start_pello_keys_recording` and
// `stop_pello_keys_recording` over `app`; nothing when `app` is null.
void register_shortcut_commands(ipc::CommandRegistry& registry, std::shared_ptr<shortcut::ShortcutApp> app);

// The keyboard simulator that types and pastes: whether it exists, and its
// creation (the reason when it cannot be created).
struct InputSimulatorSetup {
  std::function<bool()> exists;
  std::function<std::expected<void, std::string>()> create;
};

// Registers `initialize_input_simulator`: creates the simulator once; later
// calls only log that it exists.
void register_input_simulator_command(ipc::CommandRegistry& registry, InputSimulatorSetup setup);

}  // namespace vumo::commands
