/*
 * Runs the window helpers against a Recorder, whose callbacks note each call in place of a real
 * window system, and reads the log through LogCapture. The tests compare the exact list of calls,
 * so an extra, missing or reordered step fails them. The autostart test is the exception: it uses
 * a real Autostart on a fresh test directory.
 */
#include "window_helpers/window_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vumo::window_helpers {
namespace {

// Stands in for the shell. The callbacks from ops() point back to this object, so it must stay
// alive and in place while they are used.
struct Recorder {
  std::vector<std::string> labels{"main", "recording_overlay"};
  std::vector<std::string> calls;
  std::string failing;  // the step that fails
  WindowOps ops() {
    auto step = [this](std::string name) {
      return [this, name](std::string_view label) -> std::expected<void, std::string> {
        // Noted before the failure is decided, so a failing step still appears in the list.
        calls.push_back(name + " " + std::string(label));
        if (name == failing) return std::unexpected("the window is gone");
        return {};
      };
    };
    return {.labels = [this] { return labels; },
            .unminimize = step("unminimize"),
            .show = step("show"),
            .focus = step("focus"),
            .hide = step("hide")};
  }
};

TEST(ShowMainWindow, RestoresShowsAndFocusesEvenWhenAStepFails) {
  for (std::string failing : {"", "unminimize", "show"}) {
    testing::LogCapture log;
    // Fresh for each pass, as is the log, so one pass's calls and messages cannot satisfy the
    // next.
    Recorder r;
    r.failing = failing;
    show_main_window(r.ops());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
    if (failing == "show") {
      EXPECT_TRUE(log.contains("Failed to show webview window: the window is gone"));
    }
    if (failing == "unminimize") {
      EXPECT_TRUE(log.contains("Failed to unminimize webview window: the window is gone"));
    }
  }
}

TEST(ShowMainWindow, WithoutMainWindowLogsTheLabels) {
  testing::LogCapture log;
  Recorder r;
  r.labels = {"recording_overlay"};
  show_main_window(r.ops());
  EXPECT_TRUE(r.calls.empty());
  // Records arrive as JSON payloads, so the quotes come escaped.
  EXPECT_TRUE(log.contains(R"(Main window not found. Webview labels: [\"recording_overlay\"])")) << log.all();
  // The same log goes on, but the earlier message lists a label, so only the second call can
  // produce the "[]" looked for below.
  r.labels = {};
  show_main_window(r.ops());
  EXPECT_TRUE(log.contains("Main window not found. Webview labels: []"));
}

TEST(WindowEvents, CloseHidesOrQuitsTheMainWindowWhereNoTrayCan) {
  struct Case {
    std::string label;
    bool host_present;
    bool icon_on;
    std::vector<std::string> calls;
  };
  // The main window is tried with all four combinations and is hidden only when both hold. The
  // overlay, with neither, is still hidden and does not quit.
  for (const Case& c : {Case{"main", true, true, {"hide main"}}, Case{"main", false, true, {"quit"}},
                        Case{"main", true, false, {"quit"}}, Case{"main", false, false, {"quit"}},
                        Case{"recording_overlay", false, false, {"hide recording_overlay"}}}) {
    Recorder r;
    handle_window_event(r.ops(), {shell::WindowEvent::Kind::CloseRequested, c.label},
                        {.tray_host_present = [&] { return c.host_present; },
                         .tray_icon_on = [&] { return c.icon_on; },
                         .quit = [&] { r.calls.push_back("quit"); }});
    EXPECT_EQ(r.calls, c.calls) << c.label << " host_present=" << c.host_present << " icon_on=" << c.icon_on;
  }
}

TEST(WindowEvents, ThemeChangeIsLoggedAndRefreshesTheTray) {
  testing::LogCapture log;
  Recorder r;
  int syncs = 0;
  handle_window_event(r.ops(), {shell::WindowEvent::Kind::ThemeChanged, "main", shell::Theme::Dark},
                      {.sync_tray = [&] { ++syncs; }});
  EXPECT_EQ(syncs, 1);
  // A theme change must leave the windows alone.
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(log.contains("Theme changed to: Dark"));
}

TEST(Autostart, SettingIsAppliedAndFailuresOnlyWarn) {
  const auto dir = testing::fresh_test_dir("autostart-setting");
  shell::Autostart autostart(dir, "Vumo", "/opt/vumo/vumo");
  apply_autostart_setting(autostart, true);
  EXPECT_EQ(autostart.is_enabled(), true);
  apply_autostart_setting(autostart, false);
  EXPECT_EQ(autostart.is_enabled(), false);

  // Starts only now, so the two calls above cannot have supplied the warning.
  testing::LogCapture log;
  // A directory with something in it takes the place of the autostart entry, which makes enabling
  // fail. The setting has to be off by now, since a directory cannot be created where a file still
  // stands.
  std::filesystem::create_directories(dir / "autostart" / "Vumo.desktop" / "x");  // cannot be replaced
  apply_autostart_setting(autostart, true);
  // The check stops before the error text, which comes from the failed call.
  EXPECT_TRUE(log.contains("Failed to apply autostart setting (enabled=true): "));
}

}  // namespace
}  // namespace vumo::window_helpers
