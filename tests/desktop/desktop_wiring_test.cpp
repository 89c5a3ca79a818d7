// The running application's pieces that only its start-up connects: notices
// in the tray (also of a shortcut another program holds), logging as the
// settings say, the desktop's colour scheme, the
// windows' icon and class, their context menu, files dropped on the main
// window, the overlay without a compositing manager and the web views' data
// in portable mode. Each starts `vumo` as a user does, under a private X
// display and session bus (Xvfb has no compositing manager).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/desktop_app.h"
#include "tests/support/fake_portal.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/speech.h"
#include "tests/support/tray_panel.h"
#include "tests/support/x_display.h"
#include "tests/support/xdnd_source.h"

// After the support headers: Xlib's macros would meet gtest's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vumo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

const fs::path kResources = VUMO_RESOURCES_DIR;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of the log file at a given level ("DEBUG", "TRACE").
int lines_at(const std::string& log, const std::string& level) {
  int n = 0;
  for (std::size_t at = 0; (at = log.find("][" + level + "] ", at)) != std::string::npos; ++at) ++n;
  return n;
}

// The main window's footer button that opens the notices. The panel it
// opens grows upwards with the notice's text: its red disc sits in the
// glyph column, and the close button on the disc's line.
constexpr std::pair<int, int> kNoticesButton{686, 579};
constexpr int kNoticeGlyphX = 419;
constexpr int kNoticeCloseX = 685;
constexpr std::pair<int, int> kNoticePanelRows{300, 560};

double luminance(std::uint32_t rgb) { return ((rgb >> 16 & 0xff) + (rgb >> 8 & 0xff) + (rgb & 0xff)) / 3.0; }

class DesktopWiringTest : public OnPrivateDesktop<> {
 protected:
  void SetUp() override {
    // No sound server unless a test starts one: nothing reaches a real one.
    setenv("PULSE_SERVER", (profile_.path() / "no-such-server").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override {
    unsetenv("PULSE_SERVER");
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("VUMO_PAGE_CONSOLE");
  }

  void write_settings(const json& settings, const fs::path& data_dir) {
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "settings_store.json") << json{{"settings", settings}}.dump();
  }

  // Starts the application and waits for its main window to show its page.
  std::unique_ptr<App> start(const json& settings, std::vector<std::string> args = {}) {
    write_settings(settings, profile_.data_dir());
    auto app = std::make_unique<App>(profile_.path() / "vumo.log", std::move(args));
    wait_for_page(*app);
    return app;
  }

  void wait_for_page(App& app) {
    std::optional<XReader::Window> main;
    ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app.log();
    main_ = *main;
    ASSERT_TRUE(eventually([&] { return x_.drawn(main_); }, 120s)) << "the main page stays blank\n" << app.log();
  }

  std::string tray_item(App& app) {
    std::optional<std::string> item;
    EXPECT_TRUE(eventually([&] { return (item = panel_.find_item()).has_value(); })) << app.log();
    return item.value_or("");
  }

  std::string file_log() const { return read_text(profile_.data_dir() / "logs" / "vumo.log"); }

  // Whether the main page wrote that its notice stack stands drawn with
  // the toasts `names` (a JSON list of codes), as it does when started with
  // VUMO_PAGE_CONSOLE. With no toast it is the open panel: the page writes
  // nothing for a stack it does not show.
  static bool notices_drawn(const App& app, const std::string& names) {
    return contains(app.log(), "notice toasts drawn: " + names + "\n");
  }

  void screenshot(const std::string& name) {
    auto shot = desktop_->display().screenshot(name);
    EXPECT_TRUE(shot) << shot.error();
  }

  // A pointer click through XTest at window coordinates.
  void click(XReader::Window w, int x, int y, unsigned button) {
    Display* d = x_.display();
    ::Window child;
    int rx = 0, ry = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
  }

  FreshProfile profile_;
  XReader x_;
  TrayPanel panel_;
  XReader::Window main_ = 0;
};

TEST_F(DesktopWiringTest, ANoticeShowsInTheTrayUntilDismissedAndTheStoredLogLevelHolds) {
  // An always-on microphone without a sound server fails at start-up; GNOME's
  // top bar is dark, so the plain icons show.
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  setenv("VUMO_PAGE_CONSOLE", "1", 1);
  auto app = start({{"always_on_microphone", true}, {"onboarding_completed", true}, {"log_level", "info"}});
  const std::string item = tray_item(*app);
  EXPECT_TRUE(eventually([&] { return panel_.shows_icon(item, kResources / "tray_idle_warning.png"); }))
      << app->log();
  // The main window pops it up; the panel opened below then takes the
  // toast's place, with the same card.
  ASSERT_TRUE(eventually([&] { return notices_drawn(*app, R"(["MicrophoneOpenFailed"])"); }, 120s)) << app->log();
  // The menu offers update checks exactly when the build leaves them unlocked.
  const auto labels = panel_.menu_labels(item);
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "Check for updates") != labels.end(), !VUMO_DISABLE_UPDATER);
  // The notice panel's close button dismisses the notice, and the tray follows.
  // The line of the notice's red disc, once the panel shows.
  int glyph_y = 0;
  const auto red = [&] {
    for (int y = kNoticePanelRows.first; y < kNoticePanelRows.second; ++y) {
      const std::uint32_t p = x_.pixel(main_, kNoticeGlyphX, y).value_or(0);
      if ((p >> 16 & 0xff) > 180 && (p >> 8 & 0xff) < 100) {
        glyph_y = y + 4;  // past the disc's top edge, on its centre line
        return true;
      }
    }
    return false;
  };
  // The button toggles the panel: a click the page has not yet taken may
  // be repeated, but only after long enough for a busy machine to draw the
  // panel the previous click opened.
  ASSERT_TRUE(eventually([&] {
    click(main_, kNoticesButton.first, kNoticesButton.second, 1);
    return eventually([&] { return notices_drawn(*app, "[]"); }, 10s);
  }, 60s)) << app->log();
  ASSERT_TRUE(red()) << app->log();
  screenshot("wiring-notice-panel");
  click(main_, kNoticeCloseX, glyph_y, 1);
  EXPECT_TRUE(eventually([&] { return panel_.shows_icon(item, kResources / "tray_idle.png"); })) << app->log();

  // The file log keeps the stored level (info) once setup applied it, and
  // the desktop path reports the loader policy and the system languages.
  const std::string log = file_log();
  EXPECT_TRUE(contains(log, "Vulkan layer policy: VK_LOADER_LAYERS_DISABLE=")) << log;
  EXPECT_TRUE(contains(log, "System languages: ")) << log;
  EXPECT_FALSE(contains(log, "Recording overlay window created successfully")) << log;
}

// An input-method switcher holds ctrl+space when Vumo starts: its warning
// stays while it does, coming back after the user closed it in the notice
// panel, and the dictation shortcut works as soon as that program lets go.
TEST_F(DesktopWiringTest, AShortcutAnotherProgramHeldWorksOnceItLetsGoAndItsWarningStaysTillThen) {
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  const KeyCode space = XKeysymToKeycode(grabber, XStringToKeysym("space"));
  for (const unsigned lock : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                              static_cast<unsigned>(LockMask | Mod2Mask)})
    XGrabKey(grabber, space, ControlMask | lock, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync);
  XSync(grabber, False);
  setenv("VUMO_PAGE_CONSOLE", "1", 1);
  auto app = start({{"onboarding_completed", true}, {"log_level", "info"}});
  const std::string item = tray_item(*app);
  const auto stored = [&] {
    const std::string log = file_log();
    int n = 0;
    for (std::size_t at = 0; (at = log.find("Notice stored: ShortcutUnavailable (shortcut)", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return panel_.shows_icon(item, kResources / "tray_idle_warning.png"); }))
      << app->log();
  ASSERT_EQ(stored(), 1) << file_log();
  ASSERT_TRUE(eventually([&] { return notices_drawn(*app, R"(["ShortcutUnavailable"])"); }, 120s)) << app->log();

  // The notice panel's close button on the warning's line (its amber disc).
  int glyph_y = 0;
  const auto amber = [&] {
    for (int y = kNoticePanelRows.first; y < kNoticePanelRows.second; ++y) {
      const std::uint32_t p = x_.pixel(main_, kNoticeGlyphX, y).value_or(0);
      if ((p >> 16 & 0xff) > 180 && (p >> 8 & 0xff) < 160 && (p & 0xff) < 60) {
        glyph_y = y + 4;
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    click(main_, kNoticesButton.first, kNoticesButton.second, 1);
    return eventually([&] { return notices_drawn(*app, "[]"); }, 10s);
  }, 60s)) << app->log();
  ASSERT_TRUE(amber()) << app->log();
  click(main_, kNoticeCloseX, glyph_y, 1);
  // Closed, it comes back while the other program holds the keys.
  EXPECT_TRUE(eventually([&] { return stored() == 2; }, 30s)) << file_log();
  EXPECT_TRUE(eventually([&] { return panel_.shows_icon(item, kResources / "tray_idle_warning.png"); }));

  XCloseDisplay(grabber);  // the other program lets go
  EXPECT_TRUE(eventually([&] { return contains(file_log(), "Shortcut transcribe is free again; registered ctrl+space"); },
                         30s))
      << file_log();
  EXPECT_TRUE(eventually([&] { return panel_.shows_icon(item, kResources / "tray_idle.png"); })) << app->log();
}

TEST_F(DesktopWiringTest, TheWindowsAndTheTrayFollowTheDesktopsColourSchemeAndDebugWidensTheLog) {
  FakePortal portal(2);  // prefers light
  ASSERT_TRUE(portal.ready());
  setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);  // a panel in the desktop's scheme
  auto app = start({{"onboarding_completed", true}, {"log_level", "error"}}, {"--debug"});
  const std::string item = tray_item(*app);
  // A light panel takes the dark icons.
  EXPECT_TRUE(eventually([&] { return panel_.shows_icon(item, kResources / "tray_idle_dark.png"); })) << app->log();
  EXPECT_GT(luminance(x_.pixel(main_, 600, 300).value_or(0)), 160);
  screenshot("wiring-theme-light");

  portal.set_color_scheme(1);  // the user switches the desktop to dark
  EXPECT_TRUE(eventually([&] { return contains(app->log(), "Theme changed to: Dark"); })) << app->log();
  EXPECT_TRUE(eventually([&] { return panel_.shows_icon(item, kResources / "tray_idle.png"); })) << app->log();
  EXPECT_TRUE(eventually([&] { return luminance(x_.pixel(main_, 600, 300).value_or(255)) < 80; })) << app->log();
  screenshot("wiring-theme-dark");

  // --debug logs at trace for this run; the store keeps its own level.
  EXPECT_GT(lines_at(file_log(), "TRACE"), 0);
  const json stored = json::parse(read_text(profile_.data_dir() / "settings_store.json"), nullptr, false);
  EXPECT_EQ(stored["settings"]["log_level"], "error") << stored.dump();
}

TEST_F(DesktopWiringTest, BothWindowsCarryTheIconAndClassOfTheDesktopEntryAndNoNavigationMenu) {
  setenv("SPDLOG_LEVEL", "vumo_shell=debug", 1);
  auto app = start({{"onboarding_completed", true}});
  unsetenv("SPDLOG_LEVEL");
  auto overlay = x_.find("Recording");
  ASSERT_TRUE(overlay) << app->log();
  for (XReader::Window w : {main_, *overlay}) {
    EXPECT_EQ(x_.wm_class(w), (std::pair<std::string, std::string>{"vumo", "Vumo"})) << x_.name(w);
    std::vector<int> sizes;
    for (const auto& icon : x_.icons(w)) sizes.push_back(icon.width);
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{32, 128})) << x_.name(w);
  }
  // The icon as a task switcher draws it, for a look.
  {
    const auto icons = x_.icons(main_);
    const auto large = std::find_if(icons.begin(), icons.end(), [](const auto& i) { return i.width == 128; });
    ASSERT_NE(large, icons.end());
    const auto& icon = *large;
    EXPECT_EQ(icon.argb[64 * 128 + 64], 0xffe8612fu) << "an opaque orange centre";
    EXPECT_EQ(icon.argb[0] >> 24, 0u) << "a transparent corner";
    const fs::path raw = fs::path(VUMO_TEST_ARTIFACTS) / "wiring-window-icon.rgba";
    fs::create_directories(raw.parent_path());
    std::ofstream out(raw, std::ios::binary);
    for (std::uint32_t p : icon.argb) {
      const char rgba[] = {char(p >> 16), char(p >> 8), char(p), char(p >> 24)};
      out.write(rgba, 4);
    }
    out.close();
    const std::string png = (raw.parent_path() / "wiring-window-icon.png").string();
    EXPECT_EQ(std::system(("convert -size 128x128 -depth 8 rgba:'" + raw.string() + "' '" + png + "'").c_str()), 0);
  }
  // The desktop entry that names this class, with the same icon.
  const fs::path data_home = profile_.path() / "XDG_DATA_HOME";
  const std::string entry = read_text(data_home / "applications" / "com.vumo.dictation.desktop");
  for (const char* line : {"Name=Vumo\n", "Icon=com.vumo.dictation\n", "StartupWMClass=Vumo\n", "Exec=\""})
    EXPECT_TRUE(contains(entry, line)) << line << " in\n" << entry;
  EXPECT_TRUE(fs::exists(data_home / "icons" / "hicolor" / "128x128" / "apps" / "com.vumo.dictation.png"));

  // A right click on the page offers no Back, Forward or Reload: no menu,
  // which would open as an override-redirect window where the pointer is.
  constexpr int kX = 430, kY = 165;  // between two cards of the General page
  click(main_, kX, kY, 3);
  EXPECT_TRUE(eventually([&] { return contains(app->log(), "Context menu suppressed"); })) << app->log();
  const auto menu_at_pointer = [&] {
    for (XReader::Window w : x_.toplevels()) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(x_.display(), w, &a) && a.map_state == IsViewable && a.override_redirect &&
          std::abs(a.x - kX) <= 4 && std::abs(a.y - kY) <= 4)
        return true;
    }
    return false;
  };
  EXPECT_FALSE(eventually(menu_at_pointer, 1s)) << "a menu opened";
  screenshot("wiring-right-click");
}

TEST_F(DesktopWiringTest, FilesDroppedOnTheMainWindowAreImportedIntoTheHistory) {
  auto app = start({{"onboarding_completed", true}});
  const fs::path wav = profile_.path() / "dropped words.wav";
  auto spoken = speak_to_wav("slt", "hello from a dropped file", wav);
  ASSERT_TRUE(spoken) << spoken.error();
  // The page's drop layer shows while the files hover: it pales the
  // sidebar's highlight of the page shown. The highlight is read before the
  // drag, once the sidebar has drawn it (it differs from the sidebar's
  // background beside the title) and it has stopped changing: the layer may
  // show as soon as the page accepts the drag. A window that has drawn
  // only some of its page could hold still before its highlight shows,
  // which the drag would then take for the layer.
  std::optional<std::uint32_t> before;
  int unchanged = 0;
  ASSERT_TRUE(eventually([&] {
    const auto now = x_.pixel(main_, 120, 100);
    const auto background = x_.pixel(main_, 120, 20);
    unchanged = now && now == before && background && now != background ? unchanged + 1 : 0;
    before = now;
    return unchanged >= 4;
  }, 20s)) << app->log();
  // The page hears of drags once its scripts listen, which can be after it
  // first draws: a drag that entered before then shows nothing, and is left
  // and entered again a second later, as a user would drag again.
  XdndSource drag;
  ASSERT_TRUE(drag.ok());
  ASSERT_TRUE(drag.enter(main_, 420, 300, {wav.string()})) << app->log();
  auto entered = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] {
    const auto now = x_.pixel(main_, 120, 100);
    if (now && now != before) return true;
    if (std::chrono::steady_clock::now() - entered >= 1s) {
      drag.leave();
      EXPECT_TRUE(drag.enter(main_, 420, 300, {wav.string()})) << app->log();
      entered = std::chrono::steady_clock::now();
    } else {
      drag.move(421, 301);
    }
    return false;
  }, 20s)) << app->log();
  screenshot("wiring-drop-layer");
  ASSERT_TRUE(drag.drop()) << app->log();
  EXPECT_TRUE(eventually([&] { return contains(app->log(), "Queued file transcription for history entry"); }, 60s))
      << app->log();
  EXPECT_FALSE(contains(app->log(), "Refused a navigation")) << app->log();
  std::this_thread::sleep_for(1s);  // the History page settles
  screenshot("wiring-dropped-file-imported");
}

TEST_F(DesktopWiringTest, WithoutACompositorTheOverlayShowsOnlyItsDrawnCard) {
  auto pulse = PulseDaemon::start();
  ASSERT_TRUE(pulse) << pulse.error();
  auto mic = (*pulse)->add_pipe_source({.rate = 16000, .channels = 1});
  ASSERT_TRUE(mic) << mic.error();
  auto app = start({{"onboarding_completed", true}});
  auto overlay = x_.find("Recording");
  ASSERT_TRUE(overlay) << app->log();
  // Every state the X server shows the overlay in, from before its first map.
  WindowStates states(*overlay);
  ASSERT_TRUE(states.ok());

  // Two dictations: the first show maps a window never shown, the second one
  // that showed a card before.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("dictation " + std::to_string(round));
    // Shown, the window is never its grey rectangle nor an earlier card: it
    // maps with at most one pixel, then shows the card its page reports.
    App toggle(profile_.path() / ("toggle" + std::to_string(round) + ".log"), {"--toggle-transcription"});
    bool mapped = false;
    std::string fault;
    const auto describe = [](const WindowStates::State& s) {
      return std::to_string(s.shown_area()) + " of its " + std::to_string(s.width) + "x" + std::to_string(s.height) +
             " pixels";
    };
    const auto card = [&](const WindowStates::State& s) {
      return mapped && s.mapped && s.shaped && s.shown_area() > 1 && !s.whole();
    };
    EXPECT_TRUE(states.until(card, 60s, [&](const WindowStates::State& s) {
      if (!s.mapped || !fault.empty()) return;
      if (!mapped && s.shown_area() > 1) fault = "at its map the window showed " + describe(s);
      else if (s.whole()) fault = "the window showed whole: " + describe(s);
      mapped = true;
    })) << app->log();
    EXPECT_EQ(fault, "");
    const std::vector<XReader::Rect> shape = x_.shape(*overlay);
    ASSERT_FALSE(shape.empty());
    EXPECT_GT(shape.size(), 1u) << "the card's rounded corners are cut";
    EXPECT_GT(shape.front().x, 0) << "the card's rounded corner is cut";
    screenshot("wiring-overlay-card-only-" + std::to_string(round));

    // Stopped: once the dictation is done the window goes.
    App stop(profile_.path() / ("stop" + std::to_string(round) + ".log"), {"--toggle-transcription"});
    EXPECT_TRUE(states.until([](const WindowStates::State& s) { return !s.mapped; }, 120s)) << app->log();
    screenshot("wiring-overlay-after-dictation-" + std::to_string(round));
  }
}

TEST_F(DesktopWiringTest, APortableCopyKeepsItsWebViewDataInItsDataFolder) {
  // A portable copy: the program beside its marker and its "Data" folder.
  const fs::path installed = fs::path(VUMO_TEST_EXECUTABLE).parent_path();
  const fs::path copy = profile_.path() / "portable";
  fs::create_directories(copy);
  for (const auto& entry : fs::directory_iterator(installed)) {
    if (entry.path().filename() == "vumo") fs::copy_file(entry.path(), copy / "vumo");
    else fs::create_symlink(entry.path(), copy / entry.path().filename());
  }
  std::ofstream(copy / "portable") << "Vumo Portable Mode";
  write_settings({{"onboarding_completed", true}}, copy / "Data");
  App app(copy / "vumo", profile_.path() / "vumo.log", {});
  wait_for_page(app);
  // The page keeps its theme in local storage as it starts.
  EXPECT_TRUE(eventually([&] { return fs::exists(copy / "Data" / "webview" / "data"); })) << app.log();
  for (const char* home : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    EXPECT_FALSE(fs::exists(profile_.path() / home / "vumo")) << home;
    EXPECT_FALSE(fs::exists(profile_.path() / home / "applications")) << home;
  }
}

}  // namespace
}  // namespace vumo::testing
