// The running desktop application's shortcut layer, tray and end: the
// default dictation shortcut held on the keyboard records while held, the
// tray's StatusNotifier item is on the session bus and its menu follows the
// recording, the cancel shortcut ends a tapped recording, and SIGTERM ends
// the process and its transcription worker. A press right after the
// release of the held shortcut continues the dictation also when the
// keyboard listener falls behind in between. Closing the main window hides
// it where a tray host shows the icon, and quits wherever no icon shows.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dbus_session.h"
#include "tests/support/desktop_app.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/tray_panel.h"
#include "tests/support/x_display.h"
#include "tests/support/xtest_keys.h"

namespace vumo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// The transcription workers among the children of `parent`.
std::vector<pid_t> worker_children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.find("--transcribe-worker") == std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.push_back(std::stoi(name));
  }
  return out;
}

// The tray's icon folders left under the runtime folder; an application
// that ended as it should took its own with it.
std::vector<fs::path> tray_icon_folders() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(std::getenv("XDG_RUNTIME_DIR")))
    if (entry.path().filename().string().starts_with("vumo-tray-")) out.push_back(entry.path());
  return out;
}

// Alive and not a zombie waiting for its new parent.
bool alive(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The application on a fresh profile, with a microphone on a sound server
// of its own.
template <class Base>
class ShortcutDesktop : public OnPrivateDesktop<Base> {
 protected:
  // Starts it past onboarding (so that the page starts the shortcuts on its
  // own) with `keyboard` as the keyboard implementation and debug logs;
  // returns once its overlay window exists and its shortcuts run.
  void start(const std::string& keyboard) {
    auto pulse = PulseDaemon::start();
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_ = std::move(*pulse);
    auto mic = pulse_->add_pipe_source({.rate = 16000, .channels = 1});
    ASSERT_TRUE(mic) << mic.error();
    mic_.emplace(std::move(*mic));
    ASSERT_TRUE(x_.ok());
    fs::create_directories(profile_.data_dir());
    std::ofstream(profile_.data_dir() / "settings_store.json")
        << R"({"settings":{"onboarding_completed":true,"keyboard_implementation":")" << keyboard << R"("}})";
    setenv("SPDLOG_LEVEL", "debug", 1);
    app_.emplace(profile_.path() / "vumo.log", std::vector<std::string>{});
    unsetenv("SPDLOG_LEVEL");
    ASSERT_TRUE(eventually([&] { return (overlay_ = x_.find("Recording")).has_value(); })) << app_->log();
    ASSERT_TRUE(eventually([&] { return app_->log().find("Shortcuts initialized successfully") != std::string::npos; },
                           120s))
        << app_->log();
  }

  FreshProfile profile_;
  XReader x_;
  std::unique_ptr<PulseDaemon> pulse_;
  std::optional<PulseDaemon::PipeSource> mic_;
  std::optional<App> app_;
  std::optional<XReader::Window> overlay_;
};

// Parameter: the keyboard implementation the settings name.
class DesktopShortcutTrayTest : public ShortcutDesktop<::testing::TestWithParam<std::string>> {};

class DesktopSlowListenerTest : public ShortcutDesktop<::testing::Test> {};

TEST_P(DesktopShortcutTrayTest, HeldAndTappedShortcutsRecordTheTrayFollowsEscapeCancelsSigtermEnds) {
  ASSERT_NO_FATAL_FAILURE(start(GetParam()));
  App& app = *app_;
  const auto& overlay = overlay_;

  TrayPanel panel;
  ASSERT_TRUE(panel.ok());
  std::optional<std::string> item;
  ASSERT_TRUE(eventually([&] { return (item = panel.find_item()).has_value(); })) << app.log();
  EXPECT_EQ(panel.property(*item, "Status"), std::optional<std::string>("Active"));
  EXPECT_TRUE(eventually([&] { return contains(panel.menu_labels(*item), "Quit"); })) << app.log();
  EXPECT_FALSE(contains(panel.menu_labels(*item, /*choosable=*/true), "Cancel"));

  // Held: a recording, shown by the overlay and by the tray's busy menu.
  XTestKeys keys;
  ASSERT_TRUE(keys.ok());
  ASSERT_TRUE(keys.press("Control_L"));
  ASSERT_TRUE(keys.press("space"));
  EXPECT_TRUE(eventually([&] { return x_.viewable(*overlay); })) << app.log();
  EXPECT_TRUE(eventually([&] { return contains(panel.menu_labels(*item, /*choosable=*/true), "Cancel"); })) << app.log();
  // The key is held past the hold threshold (300 ms), so its release ends
  // the recording instead of locking it on.
  std::this_thread::sleep_for(400ms);
  // Released: the dictation ends and everything returns to idle.
  ASSERT_TRUE(keys.release("space"));
  ASSERT_TRUE(keys.release("Control_L"));
  EXPECT_TRUE(eventually([&] { return !x_.viewable(*overlay); }, 120s)) << app.log();
  EXPECT_TRUE(eventually([&] { return !contains(panel.menu_labels(*item, /*choosable=*/true), "Cancel"); })) << app.log();

  // Tapped: the recording stays on until the cancel shortcut, registered
  // while it records, abandons it.
  ASSERT_TRUE(keys.press("Control_L"));
  ASSERT_TRUE(keys.press("space"));
  ASSERT_TRUE(keys.release("space"));
  ASSERT_TRUE(keys.release("Control_L"));
  EXPECT_TRUE(eventually([&] { return x_.viewable(*overlay); })) << app.log();
  EXPECT_TRUE(eventually([&] {
    keys.press("Escape");
    keys.release("Escape");
    return eventually([&] { return !x_.viewable(*overlay); }, 500ms);
  })) << app.log();
  EXPECT_NE(app.log().find("Operation cancellation completed"), std::string::npos) << app.log();
  EXPECT_TRUE(eventually([&] { return !contains(panel.menu_labels(*item, /*choosable=*/true), "Cancel"); })) << app.log();

  const std::vector<pid_t> workers = worker_children(app.pid());
  ASSERT_FALSE(workers.empty()) << "the loaded model's worker runs";
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait(10s), std::optional<int>(0)) << app.log();
  for (pid_t worker : workers) {
    EXPECT_TRUE(eventually([&] { return !alive(worker); }, 10s)) << "worker " << worker << " outlived the application";
  }
  // The tray's icon files went with it.
  EXPECT_EQ(tray_icon_folders(), std::vector<fs::path>{});
}

// The application stops for a moment right after its keyboard listener
// read the release of the held shortcut (as a busy machine stops it): the
// press that follows 5-30 ms later on the keyboard is read long after the
// release's 50 ms have passed on the clock. It still undoes the release:
// one dictation goes on, and ends at the last release.
TEST_F(DesktopSlowListenerTest, APressRightAfterTheReleaseContinuesTheDictationThoughTheListenerFellBehind) {
  ASSERT_NO_FATAL_FAILURE(start("pello_keys"));
  App& app = *app_;
  const auto& overlay = overlay_;

  XTestKeys keys;
  ASSERT_TRUE(keys.ok());
  ASSERT_TRUE(keys.press("Control_L"));
  ASSERT_TRUE(keys.press("space"));
  ASSERT_TRUE(eventually([&] { return x_.viewable(*overlay); })) << app.log();
  std::this_thread::sleep_for(400ms);  // past the hold threshold: the release would end it
  const std::string read_release = "hotkey=ctrl+space, state=Released";
  ASSERT_EQ(app.log().find(read_release), std::string::npos);
  ASSERT_TRUE(keys.release("space"));
  const auto released = std::chrono::steady_clock::now();
  // Stopped once the listener has handed the release on (or 25 ms later).
  while (app.log().find(read_release) == std::string::npos && std::chrono::steady_clock::now() - released < 25ms)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(keys.press("space"));
  const auto gap = std::chrono::steady_clock::now() - released;
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
  if (gap >= 45ms) {
    keys.release("space");
    keys.release("Control_L");
    GTEST_SKIP() << "the machine took " << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                 << " ms to press again: no bounce";
  }

  // The coordinator has decided the release once it dropped it with the
  // press (a bounce), or stopped on it, the press then waiting its turn.
  const std::string bounced = "Press for 'transcribe' within its release's wait: the key bounced";
  ASSERT_TRUE(eventually([&] {
    const std::string log = app.log();
    return log.find(bounced) != std::string::npos || log.find("TranscribeAction::stop called") != std::string::npos;
  })) << app.log();
  EXPECT_NE(app.log().find(bounced), std::string::npos) << app.log();
  EXPECT_TRUE(x_.viewable(*overlay)) << app.log();
  ASSERT_TRUE(keys.release("space"));
  ASSERT_TRUE(keys.release("Control_L"));
  EXPECT_TRUE(eventually([&] { return !x_.viewable(*overlay); }, 120s)) << app.log();
  const std::string log = app.log();
  std::size_t stops = 0;
  for (auto at = log.find("TranscribeAction::stop called"); at != std::string::npos;
       at = log.find("TranscribeAction::stop called", at + 1))
    ++stops;
  EXPECT_EQ(stops, 1u) << log;
  EXPECT_EQ(log.find("Remembering press"), std::string::npos) << log;
}

// The main window closed as a window manager closes it (WM_DELETE_WINDOW
// from another client). Where a panel hosts the tray and the icon is on,
// the window hides and Vumo runs on: the tray's Quit is there. Wherever no
// tray icon shows, the close is the way out, and Vumo ends as that Quit
// ends it.
template <class Base>
class ClosingOnPrivateDesktop : public OnPrivateDesktop<Base> {
 protected:
  // Starts Vumo on a fresh profile past onboarding, with `more_settings`
  // (JSON members after a comma) and `args`; returns with its main window
  // on screen.
  void start(const std::string& more_settings = "", std::vector<std::string> args = {}) {
    auto pulse = PulseDaemon::start();
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_ = std::move(*pulse);
    ASSERT_TRUE(x_.ok());
    fs::create_directories(profile_.data_dir());
    std::ofstream(profile_.data_dir() / "settings_store.json")
        << R"({"settings":{"onboarding_completed":true)" << more_settings << "}}";
    app_.emplace(profile_.path() / "vumo.log", std::move(args));
    ASSERT_TRUE(eventually([&] { return (main_ = x_.find("Vumo")) && x_.viewable(*main_); })) << app_->log();
  }

  FreshProfile profile_;
  XReader x_;
  std::unique_ptr<PulseDaemon> pulse_;
  std::optional<App> app_;
  std::optional<XReader::Window> main_;
};

using DesktopCloseTest = ClosingOnPrivateDesktop<::testing::Test>;

TEST_F(DesktopCloseTest, WithoutATrayHostClosingTheMainWindowQuits) {
  ASSERT_NO_FATAL_FAILURE(start());
  x_.request_close(*main_);
  EXPECT_EQ(app_->wait(30s), std::optional<int>(0)) << app_->log();
  EXPECT_NE(app_->log().find("Desktop application ending"), std::string::npos) << app_->log();
  EXPECT_EQ(tray_icon_folders(), std::vector<fs::path>{});
}

TEST_F(DesktopCloseTest, WithATrayHostClosingTheMainWindowHidesIt) {
  TrayHost host;
  ASSERT_TRUE(host.ok());
  ASSERT_NO_FATAL_FAILURE(start());
  x_.request_close(*main_);
  EXPECT_TRUE(eventually([&] { return !x_.viewable(*main_); })) << app_->log();
  // Still there: a second launch brings the window back.
  App second(profile_.path() / "second.log", {});
  EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << second.log();
  EXPECT_TRUE(eventually([&] { return x_.viewable(*main_); })) << app_->log();
  EXPECT_TRUE(app_->running());
}

// A watcher on the bus, yet no icon on screen: the icon is turned off, or
// no panel's host has registered with the watcher.
struct NoIconCase {
  std::string name{};
  bool host_registered = true;
  std::string more_settings{};
  std::vector<std::string> args{};
  friend void PrintTo(const NoIconCase& c, std::ostream* out) { *out << c.name; }
};

class DesktopCloseWithoutIconTest : public ClosingOnPrivateDesktop<::testing::TestWithParam<NoIconCase>> {};

TEST_P(DesktopCloseWithoutIconTest, ClosingTheMainWindowQuits) {
  TrayHost watcher(GetParam().host_registered);
  ASSERT_TRUE(watcher.ok());
  ASSERT_NO_FATAL_FAILURE(start(GetParam().more_settings, GetParam().args));
  x_.request_close(*main_);
  EXPECT_EQ(app_->wait(30s), std::optional<int>(0)) << app_->log();
  EXPECT_NE(app_->log().find("Desktop application ending"), std::string::npos) << app_->log();
}

INSTANTIATE_TEST_SUITE_P(
    WhereNoTrayIconShows, DesktopCloseWithoutIconTest,
    ::testing::Values(NoIconCase{.name = "IconSettingOff", .more_settings = R"(,"show_tray_icon":false)"},
                      NoIconCase{.name = "NoTrayFlag", .args = {"--no-tray"}},
                      NoIconCase{.name = "WatcherWithoutAHost", .host_registered = false}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Keyboards, DesktopShortcutTrayTest, ::testing::Values("framework", "pello_keys"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vumo::testing
