// The shortcut section of the settings page: change, reset, suspend and
// resume bindings, the activation mode, and the switch between keyboard
// implementations while the application runs.
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/text/unicode.h"
#include "commands/mod/setting_command_support.h"
#include "commands/mod/setting_commands.h"
#include "settings/defaults.h"

namespace vumo::commands {

namespace {

using settings::AppSettings;
using settings::KeyboardImplementation;
using settings::ShortcutBinding;
using Deps = std::shared_ptr<const SettingCommandDeps>;

// Skipped wherever shortcuts are registered or unregistered in bulk.
constexpr std::string_view kCancel = "cancel";
// Registered in bulk only while post-processing is enabled.
constexpr std::string_view kPostProcess = "transcribe_with_post_process";

// A failure here is only logged, because the callers are already returning the error that made
// them go back.
void restore_previous_binding(const SettingCommandDeps& deps, const ShortcutBinding& previous) {
  if (auto restored = register_shortcut(deps, previous); !restored)
    log::error(kSettingsLogTarget, "Failed to restore previous binding '{}' ({}): {}", previous.id,
               previous.current_binding, restored.error());
}

// Builds a reply with success false, no binding and the error text. The command itself still
// counts as answered, unlike the `std::unexpected` returned for refused input.
ipc::BindingResponse failed_binding(std::string error) { return {false, std::nullopt, std::move(error)}; }

// Escape on its own cancels a dictation; as a dictation shortcut it would
// start one with the key every window also uses to back out of things.
constexpr std::string_view kBareEscape = "Escape alone cannot start a dictation: it cancels one. Add a modifier key.";

// Surrounding blanks and case are ignored, so " ESC " matches, while a text with a modifier such
// as "ctrl+escape" does not. The `unsigned char` parameter is needed because `std::tolower` is
// undefined for negative values.
bool is_bare_escape(std::string_view text) {
  std::string key(text::trim_whitespace(text));
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key == "escape" || key == "esc";
}

}  // namespace

// Unregister the old key text, check the new one, register it, store it.
std::expected<ipc::BindingResponse, std::string> change_binding_body(const SettingCommandDeps& deps, const std::string& id,
                                                                     const std::string& text) {
  // Tested before anything is read or unregistered, so a text made only of blanks leaves the
  // working shortcut alone.
  if (text::trim_whitespace(text).empty()) return std::unexpected(std::string("Binding cannot be empty"));
  AppSettings loaded = deps.settings.get_settings();
  ShortcutBinding binding;
  if (auto it = loaded.bindings.find(id); it != loaded.bindings.end()) {
    binding = it->second;
  } else {
    // An id that the settings lack but the defaults know is accepted. The later write then adds it
    // to the stored bindings.
    auto defaults = settings::default_bindings();
    auto d = defaults.find(id);
    if (d == defaults.end()) return failed_binding("Binding with id '" + id + "' not found in defaults");
    log::warn(kSettingsLogTarget, "Binding '{}' not found in settings, creating from defaults", id);
    binding = d->second;
  }

  // This branch returns before the Escape test below, so Escape alone stays possible for the
  // cancel binding if validation accepts it. Nothing is registered or unregistered here.
  if (id == kCancel) {
    // The cancel binding is registered only while a recording runs (also when
    // only the defaults knew it), but a text it could never be registered
    // with is refused now rather than at the next recording.
    if (auto valid = validate_pello_keys_shortcut(deps.shortcuts, text, loaded.keyboard_implementation); !valid) {
      log::warn(kSettingsLogTarget, "change_binding validation error: {}", valid.error());
      return std::unexpected(valid.error());
    }
    binding.current_binding = text;
    auto written = store_change(deps, [&](AppSettings& s) { s.bindings[id] = binding; });
    if (!written) return std::unexpected(written.error());
    return ipc::BindingResponse{true, binding, std::nullopt};
  }

  // Placed ahead of the unregistering, so this refusal has nothing to restore.
  if (is_bare_escape(text)) {
    log::warn(kSettingsLogTarget, "change_binding validation error: {}", kBareEscape);
    return std::unexpected(std::string(kBareEscape));
  }

  // A failed unregister is logged and the change goes on.
  if (auto removed = unregister_shortcut(deps, binding); !removed)
    log::error(kSettingsLogTarget, "change_binding error: {}", "Failed to unregister shortcut: " + removed.error());

  // The old shortcut is already unregistered at this point, so from here on each failing exit has
  // to call `restore_previous_binding` before it returns.
  if (auto valid = validate_pello_keys_shortcut(deps.shortcuts, text, loaded.keyboard_implementation); !valid) {
    log::warn(kSettingsLogTarget, "change_binding validation error: {}", valid.error());
    restore_previous_binding(deps, binding);
    return std::unexpected(valid.error());
  }

  ShortcutBinding updated = binding;
  updated.current_binding = text;
  // Registration comes before the write, so a key text that cannot be registered never reaches the
  // settings. This failure is reported inside the reply, while a failed validation is returned as
  // an error.
  if (auto registered = register_shortcut(deps, updated); !registered) {
    std::string message = "Failed to register shortcut: " + registered.error();
    log::error(kSettingsLogTarget, "change_binding error: {}", message);
    restore_previous_binding(deps, binding);
    return failed_binding(std::move(message));
  }
  if (auto written = store_change(deps, [&](AppSettings& s) { s.bindings[id] = updated; }); !written) {
    // What is registered must match what is stored: the old key text comes back.
    (void)unregister_shortcut(deps, updated);
    restore_previous_binding(deps, binding);
    return std::unexpected(written.error());
  }
  return ipc::BindingResponse{true, updated, std::nullopt};
}

// Goes through the stored bindings and leaves the settings unchanged. A binding that cannot be
// unregistered is logged at debug level and does not stop the others. The skip condition has to
// stay the same as in `resume_all_shortcuts`, or a shortcut would be dropped and not come back.
void suspend_all_shortcuts(const SettingCommandDeps& deps) {
  const AppSettings s = deps.settings.get_settings();
  for (const auto& [id, binding] : s.bindings) {
    // What resume would not register again is not registered now either.
    if (id == kCancel || (id == kPostProcess && !s.post_process_enabled)) continue;
    if (auto done = unregister_shortcut(deps, binding); !done)
      log::debug(kSettingsLogTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, done.error());
  }
}

// Reads the settings again instead of remembering what was suspended, so a key text or a
// post-processing switch changed in between is taken into account.
void resume_all_shortcuts(const SettingCommandDeps& deps) {
  const AppSettings s = deps.settings.get_settings();
  for (const auto& [id, binding] : s.bindings) {
    if (id == kCancel || (id == kPostProcess && !s.post_process_enabled)) continue;
    if (auto done = register_shortcut(deps, binding); !done)
      log::debug(kSettingsLogTarget, "resume_all_shortcuts: could not register '{}': {}", id, done.error());
  }
}

// Unregisters the old implementation's shortcuts, stores the new choice, then registers the
// bindings with the new one, resetting those it cannot accept. The choice is stored before the
// registration, so a failed start of PelloKeys has to write the setting a second time.
std::expected<ipc::ImplementationChangeResult, std::string> change_keyboard_implementation(
    const SettingCommandDeps& deps, const std::string& text) {
  const ShortcutService& sc = deps.shortcuts;
  // Stands in for a callback that is not set, so a missing one takes the same error path as a
  // failing one.
  auto unavailable = [] { return std::unexpected(std::string("the shortcut service is not available")); };
  // Framework is both the initial value and the fallback: an unknown name is logged and then
  // handled as "framework", not refused.
  KeyboardImplementation wanted = KeyboardImplementation::Framework;
  if (text == "pello_keys") wanted = KeyboardImplementation::PelloKeys;
  else if (text == "none") wanted = KeyboardImplementation::None;
  else if (text != "framework")
    log::warn(kSettingsLogTarget, "Invalid keyboard implementation '{}', defaulting to framework", text);

  const KeyboardImplementation old = deps.settings.get_settings().keyboard_implementation;
  // Choosing the current implementation again touches no shortcut and emits no event.
  if (wanted == old) return ipc::ImplementationChangeResult{true, {}};
  const auto old_name = settings::debug_name(old);
  const auto new_name = settings::debug_name(wanted);
  log::info(kSettingsLogTarget, "Switching keyboard implementation from {} to {}", old_name, new_name);

  // Everything but "cancel" leaves the old implementation.
  for (const auto& [id, binding] : deps.settings.get_settings().bindings) {
    // With None as the old implementation there is nothing to unregister. The post-process binding
    // is not skipped here even when the feature is off; a failure to unregister it only leaves a
    // warning.
    if (id == kCancel || old == KeyboardImplementation::None) continue;
    const auto& unregister =
        old == KeyboardImplementation::Framework ? sc.unregister_framework_shortcut : sc.unregister_pello_keys_shortcut;
    auto done = unregister ? unregister(binding) : unavailable();
    if (!done) log::warn(kSettingsLogTarget, "Failed to unregister shortcut '{}' during switch: {}", id, done.error());
  }

  if (auto stored = store_change(deps, [&](AppSettings& s) { s.keyboard_implementation = wanted; }); !stored)
    return std::unexpected(stored.error());

  // A missing callback counts as not started, which leads to the initialisation below.
  const bool pello_started = sc.pello_keys_started && sc.pello_keys_started();
  if (wanted == KeyboardImplementation::PelloKeys && !pello_started) {
    // The first start of PelloKeys ends in this block, whether it works or not. The loop further
    // down therefore serves Framework, None and a PelloKeys that was already started.
    auto started = sc.init_pello_keys_shortcuts ? sc.init_pello_keys_shortcuts() : unavailable();
    if (started) return ipc::ImplementationChangeResult{true, {}};
    log::error(kSettingsLogTarget, "Failed to initialize PelloKeys: {}", started.error());
    // The stored choice goes back to the framework, which serves the bindings again.
    (void)store_change(deps, [](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Framework; });
    // The fallback is Framework even if the old choice was None. The result of the second write is
    // ignored, because the start error is the one the caller gets.
    if (sc.init_framework_shortcuts) sc.init_framework_shortcuts();
    return std::unexpected("Failed to initialize PelloKeys: " + started.error() + ". Reverted to Framework.");
  }

  std::vector<std::string> reset;
  const auto defaults = settings::default_bindings();
  AppSettings loaded = deps.settings.get_settings();
  // Driven by the defaults, so a binding missing from the settings is still registered, with its
  // default key text.
  for (const auto& [id, fallback] : defaults) {
    if (id == kCancel || (id == kPostProcess && !loaded.post_process_enabled)) continue;
    auto it = loaded.bindings.find(id);
    ShortcutBinding binding = it != loaded.bindings.end() ? it->second : fallback;
    if (auto valid = validate_pello_keys_shortcut(sc, binding.current_binding, wanted); !valid) {
      log::info(kSettingsLogTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id,
                binding.current_binding, new_name, valid.error());
      // Only the key text is replaced; the other fields of the stored binding stay. The id goes
      // into `reset`, which later selects what to write and what to report.
      binding.current_binding = fallback.current_binding;
      loaded.bindings[id] = binding;
      reset.push_back(id);
    }
    // Starts out as success. For None neither branch assigns it, so nothing is registered and no
    // error is logged.
    std::expected<void, std::string> registered;
    if (wanted == KeyboardImplementation::Framework) {
      registered = sc.register_framework_shortcut ? sc.register_framework_shortcut(binding) : unavailable();
    } else if (wanted == KeyboardImplementation::PelloKeys) {
      registered = sc.register_pello_keys_shortcut ? sc.register_pello_keys_shortcut(binding) : unavailable();
    }
    if (!registered)
      log::error(kSettingsLogTarget, "Failed to register shortcut '{}' for {}: {}", id, new_name, registered.error());
  }
  // All resets are written in one change after the loop, and only the ids in `reset` are copied,
  // so the other stored bindings are not overwritten from `loaded`.
  if (!reset.empty()) {
    auto written = store_change(deps, [&](AppSettings& s) {
      for (const auto& id : reset) s.bindings[id] = loaded.bindings[id];
    });
    if (!written) return std::unexpected(written.error());
  }

  // The JSON is put together by hand, so the caller's text has to go through `write_json_string`
  // to be quoted and escaped. The list is serialised here, before `reset` is moved into the
  // result.
  std::string payload = "{\"setting\":\"keyboard_implementation\",\"value\":";
  ipc::write_json_string(payload, text);
  payload += ",\"reset_bindings\":" + ipc::to_json_text(reset) + "}";
  deps.events.emit(kSettingsChangedEvent, std::move(payload));
  log::info(kSettingsLogTarget, "Keyboard implementation switched to {}", new_name);
  return ipc::ImplementationChangeResult{true, std::move(reset)};
}

// Each handler holds its own copy of the shared pointer, which keeps the dependencies alive for as
// long as the handler exists.
void register_binding_commands(ipc::CommandRegistry& registry, Deps deps) {
  namespace c = ipc::commands;
  registry.on<c::change_binding>([deps](ipc::CommandContext&, std::string id, std::string text) {
    return change_binding_body(*deps, id, text);
  });
  // The default key text comes from the stored binding, not from the built-in defaults, so an id
  // absent from the settings is refused here although `change_binding` might accept it. The rest
  // is an ordinary change, with the same checks and the same restoring on failure.
  registry.on<c::reset_binding>(
      [deps](ipc::CommandContext&, std::string id) -> std::expected<ipc::BindingResponse, std::string> {
        std::string default_text;
        {
          auto loaded = deps->settings.get_settings();
          auto it = loaded.bindings.find(id);
          if (it == loaded.bindings.end()) return std::unexpected("Binding with id '" + id + "' not found");
          default_text = it->second.default_binding;
        }
        return change_binding_body(*deps, id, default_text);
      });
  registry.on<c::change_shortcut_activation_setting>(
      [deps](ipc::CommandContext&, settings::ShortcutActivation activation) -> std::expected<void, std::string> {
        return store_change(*deps, [&](AppSettings& s) { s.shortcut_activation = activation; });
      });
  // Succeeds even when single shortcuts could not be unregistered, since those failures are only
  // logged; resuming works the same way.
  registry.on<c::suspend_all_bindings>([deps](ipc::CommandContext&) -> std::expected<void, std::string> {
    suspend_all_shortcuts(*deps);
    return {};
  });
  registry.on<c::resume_all_bindings>([deps](ipc::CommandContext&) -> std::expected<void, std::string> {
    resume_all_shortcuts(*deps);
    return {};
  });
  registry.on<c::get_keyboard_implementation>([deps](ipc::CommandContext&) {
    return std::string(settings::spelling(deps->settings.get_settings().keyboard_implementation));
  });
  // Takes plain text rather than the enum, so an unknown name reaches the fallback to Framework
  // inside the function.
  registry.on<c::change_keyboard_implementation_setting>(
      [deps](ipc::CommandContext&, std::string text) { return change_keyboard_implementation(*deps, text); });
}

}  // namespace vumo::commands
