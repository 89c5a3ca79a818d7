/*
 * Wraps a shared ShortcutApp in closures: shortcut_service packs them into the ShortcutService
 * that the setting commands call, and the register functions put theirs into the command registry.
 * The closures hold the shared_ptr by value, so the app lives as long as they do. The pello-keys
 * state is looked up when a closure runs, not when it is built, so the service can be made before
 * that state exists.
 */
#include "commands/wiring/shortcut_command_wiring.h"

#include <utility>

#include "commands/mod/shortcut_commands.h"
#include "shortcut/pello_keys.h"
#include "shortcut/service_impl.h"

namespace vumo::commands {

namespace {

namespace c = ipc::commands;
using ipc::CommandContext;
using Binding = settings::ShortcutBinding;
using Result = ShortcutService::Result;

}  // namespace

ShortcutService shortcut_service(std::shared_ptr<shortcut::ShortcutApp> app) {
  ShortcutService s;
  // Without an app even the validator stays unset, although it would not need one.
  if (!app) return s;
  s.validate_framework_shortcut = [](std::string_view text) { return shortcut::validate_service_shortcut(text); };
  s.register_framework_shortcut = [app](const Binding& b) { return shortcut::register_service_shortcut(*app, b); };
  s.unregister_framework_shortcut = [app](const Binding& b) { return shortcut::unregister_service_shortcut(*app, b); };
  s.pello_keys_started = [app] { return app->pello_keys_state() != nullptr; };
  s.register_pello_keys_shortcut = [app](const Binding& b) -> Result {
    // Looked up anew on each call, since the state may appear after this closure is built; while
    // it is null the caller gets an error text and nothing is dereferenced.
    auto state = app->pello_keys_state();
    if (!state) return std::unexpected(std::string("PelloKeysState not initialized"));
    return shortcut::register_pello_keys_shortcut(*state, b);
  };
  s.unregister_pello_keys_shortcut = [app](const Binding& b) {
    return shortcut::unregister_pello_keys_shortcut(*app, b);
  };
  s.init_pello_keys_shortcuts = [app] { return shortcut::init_pello_keys_shortcuts(*app); };
  s.init_framework_shortcuts = [app] { shortcut::init_service_shortcuts(*app); };
  return s;
}

void register_shortcut_commands(ipc::CommandRegistry& registry, std::shared_ptr<shortcut::ShortcutApp> app) {
  if (!app) return;
  registry.on<c::initialize_shortcuts>([app](CommandContext&) -> std::expected<void, std::string> {
    initialize_shortcuts(*app);
    return {};
  });
  registry.on<c::start_pello_keys_recording>([app](CommandContext&, std::string binding_id) {
    return start_pello_keys_recording(*app, binding_id);
  });
  registry.on<c::stop_pello_keys_recording>([app](CommandContext&) { return stop_pello_keys_recording(*app); });
}

void register_input_simulator_command(ipc::CommandRegistry& registry, InputSimulatorSetup setup) {
  // Both functions are tested before the move below; with either one empty the command is left
  // unregistered.
  if (!setup.exists || !setup.create) return;
  registry.on<c::initialize_input_simulator>([setup = std::move(setup)](CommandContext&) {
    return initialize_input_simulation(setup.exists, setup.create);
  });
}

}  // namespace vumo::commands
