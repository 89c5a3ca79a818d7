// Small operations of the application shell that other modules call:
// bringing the main window forward, applying the start-at-login setting, and
// the handler of every window's events (closing hides, or quits where no
// tray icon shows; a theme change refreshes the tray).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/shell/autostart/autostart.h"
#include "platform/shell/core/shell.h"

namespace vumo::window_helpers {

inline constexpr std::string_view kMainWindow = "main";

// The window operations these helpers need; `for_shell` binds them to the
// desktop shell, tests bind them to a recorder.
struct WindowOps {
  std::function<std::vector<std::string>()> labels;
  std::function<std::expected<void, std::string>(std::string_view)> unminimize;
  std::function<std::expected<void, std::string>(std::string_view)> show;
  std::function<std::expected<void, std::string>(std::string_view)> focus;
  std::function<std::expected<void, std::string>(std::string_view)> hide;
};

WindowOps for_shell(shell::Shell& shell);

// Unminimises, shows and focuses "main"; each step's failure is logged and
// the next step still runs. Without a main window, logs the labels there are.
void show_main_window(const WindowOps& windows);

// Turns start at login on or off; a failure is logged as a warning.
void apply_autostart_setting(const shell::Autostart& autostart, bool enabled);

// What a window event may call besides the windows.
struct WindowEventActions {
  std::function<void()> sync_tray{};
  // Whether the tray icon, and with it the tray's Quit, is on screen: a
  // panel hosts the tray and the icon is on. Closing the main window is the
  // other way out, so it ends the application unless both hold (unset
  // means it holds).
  std::function<bool()> tray_host_present{};
  std::function<bool()> tray_icon_on{};
  std::function<void()> quit{};
};

// Close requested: hide the window (the application keeps running), or
// quit for the main window where no tray icon shows. Theme changed: log it
// and ask the tray to refresh.
void handle_window_event(const WindowOps& windows, const shell::WindowEvent& event,
                         const WindowEventActions& actions);

}  // namespace vumo::window_helpers
