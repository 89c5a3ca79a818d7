// A `vumo` process as a user starts it, and the X server read back, for the
// tests that drive the real desktop application.
//
//   FreshProfile profile;                      // every per-user folder in a temp dir
//   App app(profile.path() / "vumo.log", {});  // started now, ended when `app` goes
//   XReader x;
//   ASSERT_TRUE(eventually([&] { return x.find("Vumo").has_value(); })) << app.log();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

// Xlib's types without its macros (None, Bool...), which would meet gtest's names.
typedef struct _XDisplay Display;
typedef unsigned long XID;

namespace vumo::testing {

class XDisplay;
class DbusSession;

// A private X display and session bus (DISPLAY and DBUS_SESSION_BUS_ADDRESS
// set for the process) for a whole test suite: started in SetUpTestSuite,
// released in TearDownTestSuite.
class PrivateDesktop {
 public:
  // The error says which of the two could not start.
  static std::expected<std::unique_ptr<PrivateDesktop>, std::string> start();
  ~PrivateDesktop();
  XDisplay& display() { return *display_; }

 private:
  PrivateDesktop() = default;
  // Declared in this order so that the bus goes before the display.
  std::unique_ptr<XDisplay> display_;
  std::unique_ptr<DbusSession> bus_;
};

// A fixture whose suite shares one private desktop, `desktop_`: started before
// its first test, released after its last. `Base` is ::testing::Test or a
// ::testing::TestWithParam<T>.
template <class Base = ::testing::Test>
class OnPrivateDesktop : public Base {
 protected:
  static void SetUpTestSuite() {
    auto desktop = PrivateDesktop::start();
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  static inline std::unique_ptr<PrivateDesktop> desktop_;
};

// Polls `done` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

std::string read_text(const std::filesystem::path& p);

// A `vumo` process (the build's executable, or the one VUMO_E2E_EXECUTABLE
// names, for benchmarks) with its output in `log`;
// SIGTERM, then SIGKILL after 5 s, when the object goes.
class App {
 public:
  App(const std::filesystem::path& log, std::vector<std::string> args);
  // Another copy of the program (a portable one, say).
  App(const std::filesystem::path& program, const std::filesystem::path& log, std::vector<std::string> args);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // The exit code once the process ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running() const;
  std::string log() const { return read_text(log_); }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// Reads windows and their hints back from the X server of DISPLAY.
class XReader {
 public:
  using Window = XID;
  XReader();
  ~XReader();
  XReader(const XReader&) = delete;
  XReader& operator=(const XReader&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The first window with this title, depth first from the root.
  std::optional<Window> find(const std::string& title);
  // The root window's children (top-level windows, menus among them).
  std::vector<Window> toplevels();
  bool viewable(Window w);
  // The names of the window's _NET_WM_STATE atoms.
  std::vector<std::string> states(Window w);
  // The WM hints' input field, when the window sets it.
  std::optional<bool> accepts_input(Window w);
  // WM_CLASS: the instance and the class name.
  std::optional<std::pair<std::string, std::string>> wm_class(Window w);
  // The icons of _NET_WM_ICON: each with its size and ARGB pixels.
  struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
  };
  std::vector<Icon> icons(Window w);
  // The rectangles of the window's bounding shape (X Shape extension), in
  // window coordinates; the whole window when it is not shaped.
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  std::vector<Rect> shape(Window w);
  // Whether the window shows more than one colour (its page has drawn).
  bool drawn(Window w);
  // A viewable window's one colour (0xRRGGBB), or an empty inner value when
  // it shows more than one; none when it is not viewable.
  std::optional<std::optional<std::uint32_t>> flat_colour(Window w);
  // The colour (0xRRGGBB) of one pixel of a viewable window.
  std::optional<std::uint32_t> pixel(Window w, int x, int y);
  // The window's name and its parents' ("(unnamed) in Vumo").
  std::string name(Window w);
  void focus(Window w);
  Window focused();
  // Asks the window to close as a window manager's close button does: a
  // WM_DELETE_WINDOW message of the WM_PROTOCOLS kind sent to it.
  void request_close(Window w);
  Display* display() const { return display_; }

 private:
  std::optional<Window> find_below(Window parent, const std::string& title);
  Display* display_;
};

// What the X server shows of one window, followed event by event (map,
// unmap, size, bounding shape) on a connection of its own: every state the
// window passes through is seen, however briefly it lasts, in the order the
// server went through them.
//
//   WindowStates overlay(*x.find("Recording"));   // before the window can change
//   ... make it show ...
//   overlay.until([](const WindowStates::State& s) { return s.mapped; }, 20s);
class WindowStates {
 public:
  struct State {
    bool mapped = false;
    int width = 0;
    int height = 0;
    // The bounding shape: set or not, and its extents (the whole window
    // when not set).
    bool shaped = false;
    XReader::Rect extents;
    // Whether the window shows all of its rectangle.
    bool whole() const {
      return !shaped || (extents.x <= 0 && extents.y <= 0 && extents.x + extents.width >= width &&
                         extents.y + extents.height >= height);
    }
    // How many pixels it shows at most (its shape's extents within it).
    int shown_area() const;
  };

  explicit WindowStates(XReader::Window window);
  ~WindowStates();
  WindowStates(const WindowStates&) = delete;
  WindowStates& operator=(const WindowStates&) = delete;
  bool ok() const { return display_ != nullptr; }

  const State& state() const { return state_; }
  // Takes the server's events in order, calling `each` with the state after
  // each one, until `done` holds for a state (true) or `limit` passes (false).
  // `done` is asked about the current state first.
  bool until(const std::function<bool(const State&)>& done, std::chrono::milliseconds limit,
             const std::function<void(const State&)>& each = {});

 private:
  Display* display_;
  XReader::Window window_;
  int shape_event_base_ = 0;
  State state_;
};

// A fresh user profile: HOME and the XDG data, config and cache folders
// inside a temporary folder, XDG_RUNTIME_DIR in a short one under /tmp (the
// single-instance socket lives there), HF_HOME unset. Environment changes
// last for the process; the folders go with the object.
class FreshProfile {
 public:
  FreshProfile();
  ~FreshProfile();
  const std::filesystem::path& path() const { return home_.path(); }
  // The application's data folder (settings, models, history).
  std::filesystem::path data_dir() const;

 private:
  TempDir home_;
  std::filesystem::path runtime_dir_;
};

}  // namespace vumo::testing
