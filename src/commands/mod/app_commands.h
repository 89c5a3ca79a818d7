// The small application commands: the application's folders (where they
// are, opening them), the log level, the update-check request and lock,
// portable mode, the main window, cancelling a dictation, the provider model
// list, and the commands that answer for another operating system's
// features (secure input, the keyboard diagnostic, macOS permissions).
//
//   auto deps = std::make_shared<commands::AppCommandDeps>(store, events);
//   deps->open_path = ...;                 // the shell's opener
//   commands::register_app_commands(registry, deps);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/events/event_sink.h"
#include "commands/mod/provider_models.h"
#include "ipc/dispatcher.h"
#include "settings/settings_store.h"

namespace vumo::commands {

inline constexpr std::string_view kCheckForUpdatesEvent = "check-for-updates";
inline constexpr std::string_view kKeyboardDiagnosticRefusal = "The keyboard diagnostic is only supported on macOS";

struct AppCommandDeps {
  AppCommandDeps(settings::SettingsStore& store, EventSink& sink) : settings(store), events(sink) {}

  using PathResult = std::expected<std::filesystem::path, std::string>;

  settings::SettingsStore& settings;
  EventSink& events;
  // The application data directory (the portable one in portable mode).
  std::function<PathResult()> app_data_dir;
  // The application's own log directory outside portable mode.
  std::function<PathResult()> log_dir;
  // The portable data directory, when the program runs in portable mode.
  std::function<std::optional<std::filesystem::path>()> portable_data_dir = [] {
    return std::optional<std::filesystem::path>();
  };
  // Opens a path with the system's default handler (the shell's opener).
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_path;
  // The process-wide log-level filter (error 1 .. trace 5).
  std::function<void(std::uint8_t)> set_log_filter;
  // Shows, unminimises and focuses the main window.
  std::function<void()> show_main_window;
  // Hides the overlay when it still shows the notice card it showed last.
  std::function<void()> dismiss_overlay_notice;
  // Cancels the current dictation (the recording pipeline's cancel).
  std::function<void()> cancel_current_operation;
  // Whether the microphone manager is recording.
  std::function<bool()> is_recording;
  // The text of a microphone consent value (device, per-user apps, desktop
  // apps); none where the system keeps no such value, as on Linux.
  std::function<std::optional<std::string>(int store)> read_microphone_consent = [](int) {
    return std::optional<std::string>();
  };
  // The time limit of a provider's model-list request.
  std::chrono::milliseconds model_list_timeout = kModelListTimeout;
};

// The microphone consent as the permission status reports it: the first
// rule that applies of device denied, desktop apps decided, per-user apps
// denied, something unknown, else allowed. Values are "allow"/"deny" in any
// case; anything else is unknown.
ipc::WindowsMicrophonePermissionStatus microphone_permission_status(const std::optional<std::string>& device,
                                                                    const std::optional<std::string>& app,
                                                                    const std::optional<std::string>& desktop_app);

// The log-level filter (error 1 .. trace 5) for a stored `log_level`.
std::uint8_t log_filter_for(settings::LogLevel level);

// Registers the application commands. A command whose seam is empty answers
// a text that names what is missing.
void register_app_commands(ipc::CommandRegistry& registry, std::shared_ptr<const AppCommandDeps> deps);

}  // namespace vumo::commands
