/*
 * Raises the main window, applies the start-at-login setting and answers window events, keeping no
 * state between calls. Windows are reached only through the callbacks in WindowOps, which
 * for_shell binds to a real shell. No function here reports failure to its caller; most failures
 * end as a log line.
 */
#include "window_helpers/window_helpers.h"

#include "base/log/log.h"
#include "base/text/debug_format.h"

namespace vumo::window_helpers {

namespace {
constexpr std::string_view kLog = "vumo_app_lib";
constexpr std::string_view kAutostartLog = "vumo_app_lib::autostart";

// The second condition is not asked once the first is false.
bool tray_icon_shows(const WindowEventActions& actions) {
  auto holds = [](const std::function<bool()>& condition) { return !condition || condition(); };
  return holds(actions.tray_host_present) && holds(actions.tray_icon_on);
}
}  // namespace

// The callbacks hold the shell by reference, so it must outlive the returned WindowOps and every
// copy of it.
WindowOps for_shell(shell::Shell& s) {
  return {.labels = [&s] { return s.window_labels(); },
          .unminimize = [&s](std::string_view l) { return s.unminimize(l); },
          .show = [&s](std::string_view l) { return s.show(l); },
          .focus = [&s](std::string_view l) { return s.focus(l); },
          .hide = [&s](std::string_view l) { return s.hide(l); }};
}

void show_main_window(const WindowOps& windows) {
  const std::vector<std::string> labels = windows.labels();
  // Checked before any step, so none is tried on a window that does not exist.
  if (std::find(labels.begin(), labels.end(), kMainWindow) == labels.end()) {
    std::string list = "[";
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) list += ", ";
      // Two labels a and b are logged as ["a", "b"], none as [].
      list += text::debug_str(labels[i]);
    }
    list += "]";
    log::error(kLog, "Main window not found. Webview labels: {}", list);
    return;
  }
  if (auto r = windows.unminimize(kMainWindow); !r) {
    log::error(kLog, "Failed to unminimize webview window: {}", r.error());
  }
  if (auto r = windows.show(kMainWindow); !r) {
    log::error(kLog, "Failed to show webview window: {}", r.error());
  }
  if (auto r = windows.focus(kMainWindow); !r) {
    log::error(kLog, "Failed to focus webview window: {}", r.error());
  }
}

void apply_autostart_setting(const shell::Autostart& autostart, bool enabled) {
  auto r = enabled ? autostart.enable() : autostart.disable();
  if (!r) {
    log::warn(kAutostartLog, "Failed to apply autostart setting (enabled={}): {}",
              enabled ? "true" : "false", r.error());
  }
}

void handle_window_event(const WindowOps& windows, const shell::WindowEvent& event,
                         const WindowEventActions& actions) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::CloseRequested:
      // Only the main window can end the application; any other is hidden even where no tray icon
      // shows.
      if (event.label == kMainWindow && !tray_icon_shows(actions)) {
        // With no quit callback the event does nothing, and the window is not hidden either.
        if (actions.quit) actions.quit();
        break;
      }
      (void)windows.hide(event.label);  // the shell has already kept the window from closing
      break;
    case shell::WindowEvent::Kind::ThemeChanged:
      log::info(kLog, "Theme changed to: {}", event.theme == shell::Theme::Dark ? "Dark" : "Light");
      if (actions.sync_tray) actions.sync_tray();
      break;
    default:
      break;
  }
}

}  // namespace vumo::window_helpers
