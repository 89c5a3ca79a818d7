// What the setting commands act on besides the settings store: the
// immediate effects of a changed setting (window theme, start at login, the
// tray, the overlay, the logging flag, the speech engine) and the shortcut
// registration of both keyboard implementations.
//
// Each member is one seam that the composition root fills with the owning
// subsystem's operation; tests fill them with fakes. A member left empty is
// an effect whose owner is not part of this build: the command stores the
// setting and skips that effect (see each member for what it answers then).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "settings/settings_types.h"

namespace vumo::commands {

struct SettingEffects {
  // Applies the theme to the window "main" (nothing when there is none);
  // logs its own failure.
  std::function<void(settings::Theme)> apply_main_window_theme;
  // Enables or disables start at login; logs its own failure.
  std::function<void(bool enabled)> apply_autostart;
  // The process-wide debug-mode flag of the logging set-up.
  std::function<void(bool enabled)> set_debug_mode;
  // The process-wide flag that lets recordings show the overlay.
  std::function<void(bool enabled)> set_overlay_enabled;
  // Posts the overlay's re-placement (at the stored position) to the main thread.
  std::function<void()> apply_overlay_placement;
  // Schedules a tray rebuild from the current settings.
  std::function<void()> sync_tray;
  // Shows or hides the tray icon; logs its own outcome.
  std::function<void(bool visible)> set_tray_visible;
  // After the accelerator or GPU device changed: marks the engine settings
  // changed (the next model load reloads) and clears the GPU-unavailable mark
  // with `reason`.
  std::function<void(std::string_view reason)> engine_settings_changed;
  // Switches the voice-activity detector of the microphone manager; blocks.
  // Empty: the switch answers "the microphone manager is not available".
  std::function<std::expected<void, std::string>(settings::VadBackend)> switch_vad_backend;
  // Wall-clock time for the ids of new prompts.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The registration primitives of the two keyboard implementations (the
// shortcut subsystem's). An empty member answers
// "the shortcut service is not available".
struct ShortcutService {
  using Result = std::expected<void, std::string>;
  using Binding = settings::ShortcutBinding;

  // Whether the framework's global-shortcut service can take the key text;
  // the reason otherwise.
  std::function<Result(std::string_view text)> validate_framework_shortcut;
  std::function<Result(const Binding&)> register_framework_shortcut;
  std::function<Result(const Binding&)> unregister_framework_shortcut;
  // Whether the pello-keys implementation has been started in this process.
  std::function<bool()> pello_keys_started;
  // Under the started pello-keys implementation ("PelloKeysState not
  // initialized" when it was not started).
  std::function<Result(const Binding&)> register_pello_keys_shortcut;
  std::function<Result(const Binding&)> unregister_pello_keys_shortcut;
  // Starts the pello-keys implementation and registers the bindings; the
  // text "Failed to create HotkeyManager: ..." when it cannot start.
  std::function<Result()> init_pello_keys_shortcuts;
  // Registers the bindings with the framework's service, logging failures.
  std::function<void()> init_framework_shortcuts;
};

}  // namespace vumo::commands
