/*
 * Registers the shortcuts with the implementation the settings name, and takes the bindings out of
 * action while keys are being recorded. Start and stop of a recording are a pair working on one
 * shared PelloKeysState: start suspends the bindings, opens a key listener, stores it with the
 * binding id and launches the loop thread; stop lowers the flags, takes both back and resumes the
 * bindings. The listener, the id and the thread each have their own mutex, and start and stop take
 * these one after another, never nested.
 */
#include "commands/mod/shortcut_commands.h"

#include <fmt/ranges.h>

#include "base/log/log.h"
#include "base/sync/thread.h"
#include "pello-keys/hotkey.h"
#include "shortcut/handler.h"
#include "shortcut/pello_keys.h"
#include "shortcut/registration.h"
#include "shortcut/service_impl.h"

namespace vumo::commands {
namespace {

constexpr std::string_view kShortcutTarget = "vumo_app_lib::shortcut";
constexpr std::string_view kCommandsTarget = "vumo_app_lib::commands";
constexpr std::string_view kPelloKeysTarget = "vumo_app_lib::shortcut::pello_keys";

using settings::KeyboardImplementation;
using shortcut::ShortcutApp;

// Common gate of start and stop. A null result comes with the reason in `error`; on success
// `error` is left as it was. The returned shared_ptr keeps the state alive for the rest of the
// caller's work.
std::shared_ptr<shortcut::PelloKeysState> recording_state(ShortcutApp& app, std::string& error) {
  if (app.services().get_settings().keyboard_implementation != KeyboardImplementation::PelloKeys) {
    error = "pello-keys is not the active keyboard implementation";
    return nullptr;
  }
  // The setting alone does not prove that the state exists: before `initialize_shortcuts` has run,
  // the settings can already name pello-keys while this is null.
  auto state = app.pello_keys_state();
  if (!state) error = "PelloKeysState not initialized";
  return state;
}

}  // namespace

void initialize_shortcuts(ShortcutApp& app) {
  if (app.shortcuts_initialized()) {
    log::debug(kCommandsTarget, "Shortcuts already initialized");
    return;
  }
  const auto& services = app.services();
  switch (services.get_settings().keyboard_implementation) {
    case KeyboardImplementation::Framework:
      shortcut::init_service_shortcuts(app);
      break;
    case KeyboardImplementation::PelloKeys:
      if (auto started = shortcut::init_pello_keys_shortcuts(app); !started) {
        log::error(kShortcutTarget, "Failed to initialize pello-keys shortcuts: {}", started.error());
        log::warn(kShortcutTarget,
                  "Falling back to the global-shortcut implementation and saving it as the keyboard implementation");
        // The whole settings are copied, changed in one field and written back. A failed save is
        // only logged, and the service below is started all the same, so the session still gets
        // its shortcuts.
        auto settings = services.get_settings();
        settings.keyboard_implementation = KeyboardImplementation::Framework;
        if (auto written = services.write_settings(std::move(settings)); !written)
          log::error(kShortcutTarget, "Failed to save the keyboard implementation: {}", written.error());
        shortcut::init_service_shortcuts(app);
      }
      break;
    // Registers nothing but still reaches the mark below, so a later call ends at the early return
    // here too.
    case KeyboardImplementation::None:
      log::info(kShortcutTarget, "Built-in keyboard shortcuts disabled; use CLI flags or signals");
      break;
  }
  // Set whatever the outcome, also when some shortcuts were refused. Calling this function again
  // is therefore no way to retry them.
  app.mark_shortcuts_initialized();
  // With "ctrl+space" held elsewhere the warning reads "another program holds ctrl+space: not
  // registered", and the return keeps the success line out of the log.
  if (auto held = app.held_shortcuts(); !held.empty()) {
    log::warn(kCommandsTarget, "Shortcuts initialized, but another program holds {}: not registered",
              fmt::format("{}", fmt::join(held, ", ")));
    return;
  }
  log::info(kCommandsTarget, "Shortcuts initialized successfully");
}

bool initialize_shortcuts_at_start(ShortcutApp& app) {
  if (!app.services().get_settings().onboarding_completed) return false;
  // May find the work already done and return at once; the result is true in that case as well.
  initialize_shortcuts(app);
  return true;
}

std::expected<void, std::string> initialize_input_simulation(
    const std::function<bool()>& exists, const std::function<std::expected<void, std::string>()>& create) {
  if (exists()) {
    log::info(kCommandsTarget, "Input simulation already initialized");
    return {};
  }
  // `create` is called only after `exists` has said no. Nothing is remembered here about a
  // failure, so the next call tries again.
  if (auto created = create(); !created) {
    log::error(kCommandsTarget, "Failed to initialize input simulation: {}", created.error());
    return std::unexpected(std::move(created.error()));
  }
  log::info(kCommandsTarget, "Input simulation initialized after permission grant");
  return {};
}

void suspend_all_shortcuts(ShortcutApp& app) {
  // A copy, so the loop walks a fixed set of bindings even if the settings change meanwhile.
  const auto settings = app.services().get_settings();
  for (const auto& [id, binding] : settings.bindings) {
    if (id == shortcut::kCancel) continue;
    // What resume would not register again is not registered now either.
    if (id == shortcut::kTranscribeWithPostProcess && !settings.post_process_enabled) continue;
    // One failure must not end the loop, or the bindings after it would stay registered during a
    // recording.
    if (auto done = shortcut::unregister_shortcut(app, binding); !done)
      log::debug(kShortcutTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, done.error());
  }
}

void resume_all_shortcuts(ShortcutApp& app) {
  // Read anew instead of reusing what suspend saw: a binding changed in between is registered in
  // its new form.
  const auto settings = app.services().get_settings();
  for (const auto& [id, binding] : settings.bindings) {
    if (id == shortcut::kCancel) continue;
    // Must skip the same bindings as suspend does, or the two would no longer undo each other.
    if (id == shortcut::kTranscribeWithPostProcess && !settings.post_process_enabled) continue;
    if (auto done = shortcut::register_shortcut(app, binding); !done)
      log::debug(kShortcutTarget, "resume_all_shortcuts: could not register '{}': {}", id, done.error());
  }
}

std::expected<void, std::string> start_pello_keys_recording(ShortcutApp& app, const std::string& binding_id) {
  std::string error;
  auto state = recording_state(app, error);
  if (!state) return std::unexpected(error);
  // Refused before anything changes: a second start must not suspend and
  // re-register the bindings under the first recording.
  if (state->key_recording_active.load()) return std::unexpected(std::string("Already recording"));

  // From here on the bindings are off, so every failing exit has to resume them first, as the
  // listener's does.
  suspend_all_shortcuts(app);
  auto listener = app.services().start_key_listener();
  if (!listener) {
    resume_all_shortcuts(app);
    return std::unexpected("Failed to create keyboard listener: " + pello_keys::to_string(listener.error()));
  }
  {
    // Stored before the thread starts, so the listener is in place when the loop first runs.
    std::lock_guard lock(state->recording_listener_mutex);
    state->recording_listener = std::move(*listener);
  }
  {
    std::lock_guard lock(state->recording_binding_id_mutex);
    state->recording_binding_id = binding_id;
  }
  {
    std::lock_guard lock(state->recording_thread_mutex);
    // An earlier loop has seen its flag fall (at its next turn) and ends.
    if (state->recording_thread.joinable()) state->recording_thread.join();
    // Both flags rise only after the join. Raised sooner, they could keep an earlier loop running
    // and the join waiting for it. They also rise before the new thread exists, so its loop does
    // not start on a lowered flag.
    state->key_recording_active.store(true);
    state->recording_loop_running->store(true);
    // The thread shares ownership of its running flag but holds the app only by reference, so the
    // app must outlive it.
    state->recording_thread = std::thread([&app, running = state->recording_loop_running] {
      set_current_thread_name("key-recording");
      shortcut::run_pello_keys_recording_loop(app, running);
    });
  }
  log::debug(kPelloKeysTarget, "Started pello-keys recording mode");
  return {};
}

std::expected<void, std::string> stop_pello_keys_recording(ShortcutApp& app) {
  std::string error;
  auto state = recording_state(app, error);
  if (!state) return std::unexpected(error);
  // Lowering the flags tells the loop to end, but the thread is not joined here; the next start
  // does that before launching its own.
  state->key_recording_active.store(false);
  state->recording_loop_running->store(false);
  std::unique_ptr<shortcut::KeyEventSource> listener;
  {
    std::lock_guard lock(state->recording_listener_mutex);
    // Moved out under the lock and destroyed after it is released, so nobody waits on this mutex
    // while the hook thread stops. With no recording running the pointer is null and the reset
    // does nothing.
    listener = std::move(state->recording_listener);
  }
  listener.reset();  // stops its hook thread
  {
    std::lock_guard lock(state->recording_binding_id_mutex);
    state->recording_binding_id.reset();
  }
  log::debug(kPelloKeysTarget, "Stopped pello-keys recording mode");
  // Comes last, so the bindings return only once the recording listener is gone. Without a
  // recording before it, the bindings that are still registered are refused and logged at debug
  // level.
  resume_all_shortcuts(app);
  return {};
}

}  // namespace vumo::commands
