#include "commands/mod/shortcut_commands.h"

#include <cctype>

#include "base/json/value.h"
#include "base/log/log.h"
#include "base/sync/thread.h"
#include "pello-keys/hotkey.h"
#include "settings/defaults.h"
#include "settings/settings_json.h"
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

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Blank in the Unicode sense: ASCII white space plus the other white space
// characters a pasted text may carry (no-break and typographic spaces).
bool unicode_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) {
      i += 2;
      continue;
    }
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
      i += 3;
      continue;
    }
    if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

std::shared_ptr<shortcut::PelloKeysState> recording_state(ShortcutApp& app, std::string& error) {
  if (app.services().get_settings().keyboard_implementation != KeyboardImplementation::PelloKeys) {
    error = "pello-keys is not the active keyboard implementation";
    return nullptr;
  }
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
        auto settings = services.get_settings();
        settings.keyboard_implementation = KeyboardImplementation::Framework;
        if (auto written = services.write_settings(std::move(settings)); !written)
          log::error(kShortcutTarget, "Failed to save the keyboard implementation: {}", written.error());
        shortcut::init_service_shortcuts(app);
      }
      break;
    case KeyboardImplementation::None:
      log::info(kShortcutTarget, "Built-in keyboard shortcuts disabled; use CLI flags or signals");
      break;
  }
  app.mark_shortcuts_initialized();
  log::info(kCommandsTarget, "Shortcuts initialized successfully");
}

std::expected<void, std::string> initialize_input_simulation(
    const std::function<bool()>& exists, const std::function<std::expected<void, std::string>()>& create) {
  if (exists()) {
    log::info(kCommandsTarget, "Input simulation already initialized");
    return {};
  }
  if (auto created = create(); !created) {
    log::error(kCommandsTarget, "Failed to initialize input simulation: {}", created.error());
    return std::unexpected(std::move(created.error()));
  }
  log::info(kCommandsTarget, "Input simulation initialized after permission grant");
  return {};
}

std::map<std::string, settings::ShortcutBinding> get_bindings(ShortcutApp& app) {
  return app.services().get_settings().bindings;
}

void suspend_all_shortcuts(ShortcutApp& app) {
  for (const auto& [id, binding] : get_bindings(app)) {
    if (id == shortcut::kCancel) continue;
    if (auto done = shortcut::unregister_shortcut(app, binding); !done)
      log::debug(kShortcutTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, done.error());
  }
}

void resume_all_shortcuts(ShortcutApp& app) {
  const auto settings = app.services().get_settings();
  for (const auto& [id, binding] : settings.bindings) {
    if (id == shortcut::kCancel) continue;
    if (id == shortcut::kTranscribeWithPostProcess && !settings.post_process_enabled) continue;
    if (auto done = shortcut::register_shortcut(app, binding); !done)
      log::debug(kShortcutTarget, "resume_all_shortcuts: could not register '{}': {}", id, done.error());
  }
}

std::string binding_response_json(const BindingResponse& response) {
  std::string out = response.success ? "{\"success\":true,\"binding\":" : "{\"success\":false,\"binding\":";
  if (response.binding) {
    settings::write_binding_json(out, *response.binding);
  } else {
    out += "null";
  }
  out += ",\"error\":";
  out += response.error ? json::quote(*response.error) : "null";
  out += '}';
  return out;
}

std::expected<void, std::string> validate_pello_keys_shortcut(std::string_view text,
                                                              KeyboardImplementation implementation) {
  switch (implementation) {
    case KeyboardImplementation::Framework:
      return shortcut::validate_service_shortcut(text);
    case KeyboardImplementation::PelloKeys: {
      if (blank(text)) return std::unexpected(std::string("Shortcut cannot be empty"));
      if (auto parsed = pello_keys::parse_hotkey(text); !parsed)
        return std::unexpected("Invalid shortcut for PelloKeys: " + pello_keys::to_string(parsed.error()));
      return {};
    }
    case KeyboardImplementation::None:
      break;
  }
  return {};
}

void restore_previous_binding(ShortcutApp& app, settings::ShortcutBinding previous) {
  const std::string id = previous.id;
  const std::string text = previous.current_binding;
  if (auto done = shortcut::register_shortcut(app, std::move(previous)); !done)
    log::error(kShortcutTarget, "Failed to restore previous binding '{}' ({}): {}", id, text, done.error());
}

std::expected<BindingResponse, std::string> change_binding_body(ShortcutApp& app, const std::string& id,
                                                                const std::string& binding) {
  if (unicode_blank(binding)) return std::unexpected(std::string("Binding cannot be empty"));
  const auto& services = app.services();
  settings::AppSettings settings = services.get_settings();

  settings::ShortcutBinding previous;
  if (auto it = settings.bindings.find(id); it != settings.bindings.end()) {
    previous = it->second;
  } else {
    const auto defaults = settings::default_bindings();
    auto d = defaults.find(id);
    if (d == defaults.end()) {
      std::string text = "Binding with id '" + id + "' not found in defaults";
      log::warn(kShortcutTarget, "change_binding error: {}", text);
      return BindingResponse{false, std::nullopt, std::move(text)};
    }
    log::warn(kShortcutTarget, "Binding '{}' not found in settings, creating from defaults", id);
    previous = d->second;
  }
  const KeyboardImplementation implementation = settings.keyboard_implementation;

  auto save = [&](settings::ShortcutBinding updated, bool registered) -> std::expected<BindingResponse, std::string> {
    settings.bindings[id] = updated;
    if (auto written = services.write_settings(std::move(settings)); !written) {
      // What is registered must match what is stored: put the old one back.
      std::string text = "Failed to save binding: " + written.error();
      log::error(kShortcutTarget, "change_binding error: {}", text);
      if (registered) {
        (void)shortcut::unregister_shortcut(app, updated);
        restore_previous_binding(app, previous);
      }
      return BindingResponse{false, std::nullopt, std::move(text)};
    }
    return BindingResponse{true, std::move(updated), std::nullopt};
  };

  if (id == shortcut::kCancel) {
    // The cancel binding is registered only while a recording runs (also
    // when the settings lacked it and the default stood in), but a text it
    // can never be registered with is refused now, not then.
    if (auto valid = validate_pello_keys_shortcut(binding, implementation); !valid) {
      log::warn(kShortcutTarget, "change_binding validation error: {}", valid.error());
      return std::unexpected(valid.error());
    }
    settings::ShortcutBinding updated = previous;
    updated.current_binding = binding;
    return save(std::move(updated), false);
  }

  if (auto removed = shortcut::unregister_shortcut(app, previous); !removed)
    log::error(kShortcutTarget, "change_binding error: Failed to unregister shortcut: {}", removed.error());

  if (auto valid = validate_pello_keys_shortcut(binding, implementation); !valid) {
    log::warn(kShortcutTarget, "change_binding validation error: {}", valid.error());
    restore_previous_binding(app, previous);
    return std::unexpected(valid.error());
  }

  settings::ShortcutBinding updated = previous;
  updated.current_binding = binding;
  if (auto registered = shortcut::register_shortcut(app, updated); !registered) {
    std::string text = "Failed to register shortcut: " + registered.error();
    log::error(kShortcutTarget, "change_binding error: {}", text);
    restore_previous_binding(app, previous);
    return BindingResponse{false, std::nullopt, std::move(text)};
  }
  return save(std::move(updated), true);
}

std::expected<BindingResponse, std::string> reset_binding(ShortcutApp& app, const std::string& id) {
  const auto bindings = get_bindings(app);
  auto it = bindings.find(id);
  if (it == bindings.end()) return std::unexpected("Binding with id '" + id + "' not found");
  return change_binding_body(app, id, it->second.default_binding);
}

std::expected<void, std::string> start_pello_keys_recording(ShortcutApp& app, const std::string& binding_id) {
  std::string error;
  auto state = recording_state(app, error);
  if (!state) return std::unexpected(error);
  // Refused before anything changes: a second start must not suspend and
  // re-register the bindings under the first recording.
  if (state->key_recording_active.load()) return std::unexpected(std::string("Already recording"));

  suspend_all_shortcuts(app);
  auto listener = app.services().start_key_listener();
  if (!listener) {
    resume_all_shortcuts(app);
    return std::unexpected("Failed to create keyboard listener: " + pello_keys::to_string(listener.error()));
  }
  {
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
    state->key_recording_active.store(true);
    state->recording_loop_running->store(true);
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
  state->key_recording_active.store(false);
  state->recording_loop_running->store(false);
  std::unique_ptr<shortcut::KeyEventSource> listener;
  {
    std::lock_guard lock(state->recording_listener_mutex);
    listener = std::move(state->recording_listener);
  }
  listener.reset();  // stops its hook thread
  {
    std::lock_guard lock(state->recording_binding_id_mutex);
    state->recording_binding_id.reset();
  }
  log::debug(kPelloKeysTarget, "Stopped pello-keys recording mode");
  resume_all_shortcuts(app);
  return {};
}

}  // namespace vumo::commands
