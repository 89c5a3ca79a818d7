// The desktop application as a user starts it: `vumo` with a fresh profile
// under a private X display, session bus and sound server.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that gtest's names would meet.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dbus_session.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

extern char** environ;

namespace vumo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A `vumo` process with its output in a file; ended when the object goes.
class App {
 public:
  App(const fs::path& log, std::vector<std::string> args) : log_(log) {
    std::string command = "exec '" + std::string(VUMO_TEST_EXECUTABLE) + "'";
    for (const auto& a : args) command += " " + a;
    command += " >'" + log.string() + "' 2>&1";
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~App() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code once the process ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  std::string log() const { return read_text(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// Reads windows and their hints back from the X server.
class XReader {
 public:
  XReader() : display_(XOpenDisplay(nullptr)) {
    // Windows come and go while the tree is walked: a vanished one is skipped.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  }
  ~XReader() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  std::optional<Window> find(const std::string& title) {
    return find_below(DefaultRootWindow(display_), title);
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }
  std::vector<std::string> states(Window w) {
    std::vector<std::string> names;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success && data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(display_, atoms[i]);
        names.emplace_back(name);
        XFree(name);
      }
      XFree(data);
    }
    return names;
  }
  std::optional<bool> accepts_input(Window w) {
    XWMHints* hints = XGetWMHints(display_, w);
    if (!hints) return std::nullopt;
    std::optional<bool> input;
    if (hints->flags & InputHint) input = hints->input != False;
    XFree(hints);
    return input;
  }
  // Whether the window shows more than one colour (its page has drawn).
  bool drawn(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) return false;
    XImage* image = XGetImage(display_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long first = XGetPixel(image, 0, 0);
    bool varied = false;
    for (int y = 0; y < a.height && !varied; y += 4)
      for (int x = 0; x < a.width && !varied; x += 4) varied = XGetPixel(image, x, y) != first;
    XDestroyImage(image);
    return varied;
  }
  std::string name(Window w) {
    char* n = nullptr;
    std::string out = "(unnamed)";
    if (XFetchName(display_, w, &n) && n) {
      out = n;
      XFree(n);
    }
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, w, &root, &parent, &children, &count)) {
      if (children) XFree(children);
      if (parent != root) out += " in " + name(parent);
    }
    return out;
  }
  void focus(Window w) {
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  Window focused() {
    Window w;
    int revert;
    XGetInputFocus(display_, &w, &revert);
    return w;
  }

 private:
  std::optional<Window> find_below(Window parent, const std::string& title) {
    Window root, up, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
      if (!found) found = find_below(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  Display* display_;
};

class DesktopAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = XDisplay::start();
    ASSERT_TRUE(x) << x.error();
    display_ = x->release();
    auto bus = DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = new DbusSession(std::move(*bus));
    bus_->export_address();
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete display_;
  }

  // A fresh profile: every per-user folder inside the test's own.
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"}) {
      fs::path dir = home_.path() / name;
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all);
      setenv(name, dir.c_str(), 1);
    }
    // Short: the single-instance socket lives here.
    char runtime[] = "/tmp/vumo-run-XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    runtime_dir_ = runtime;
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    unsetenv("HF_HOME");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!runtime_dir_.empty()) fs::remove_all(runtime_dir_, ignored);
  }

  fs::path data_dir() const { return home_.path() / "XDG_DATA_HOME" / "com.vumo.dictation"; }

  void screenshot(const std::string& name) {
    auto shot = display_->screenshot(name);
    EXPECT_TRUE(shot) << shot.error();
  }

  static XDisplay* display_;
  static DbusSession* bus_;
  TempDir home_;
  fs::path runtime_dir_;
  XReader x_;
};
XDisplay* DesktopAppTest::display_ = nullptr;
DbusSession* DesktopAppTest::bus_ = nullptr;

TEST_F(DesktopAppTest, StartsWithItsWindowsAndATogglesFromASecondLaunchReachesIt) {
  auto pulse = PulseDaemon::start();
  ASSERT_TRUE(pulse) << pulse.error();
  auto mic = (*pulse)->add_pipe_source({.rate = 16000, .channels = 1});
  ASSERT_TRUE(mic) << mic.error();
  ASSERT_TRUE(x_.ok());

  setenv("SPDLOG_LEVEL", "debug", 1);
  App app(home_.path() / "vumo.log", {});
  unsetenv("SPDLOG_LEVEL");
  std::optional<Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app.log();
  // The bundled English model is in place without any download.
  EXPECT_TRUE(eventually([&] { return fs::exists(data_dir() / "models" / "pocketsphinx-en-us.gguf"); }));

  auto overlay = x_.find("Recording");
  ASSERT_TRUE(overlay) << app.log();
  EXPECT_FALSE(x_.viewable(*overlay));
  const std::vector<std::string> wanted{"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};
  EXPECT_EQ(x_.states(*overlay), wanted);
  EXPECT_EQ(x_.accepts_input(*overlay), std::optional<bool>(false));

  EXPECT_TRUE(eventually([&] { return x_.drawn(*main); }, 120s)) << "the main page stays blank";
  screenshot("desktop-main-window");

  // The dictation toggle of a second launch reaches the first instance,
  // which records and shows the overlay without taking the focus.
  x_.focus(*main);
  App second(home_.path() / "second.log", {"--toggle-transcription"});
  EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << second.log();
  ASSERT_TRUE(eventually([&] { return x_.viewable(*overlay); })) << app.log();
  EXPECT_EQ(x_.focused(), *main) << x_.name(x_.focused());
  screenshot("desktop-overlay-recording");

  // The second toggle stops it: the overlay goes once the dictation is done.
  App stop(home_.path() / "stop.log", {"--toggle-transcription"});
  EXPECT_EQ(stop.wait(30s), std::optional<int>(0)) << stop.log();
  EXPECT_TRUE(eventually([&] { return !x_.viewable(*overlay); }, 120s)) << app.log();
  EXPECT_TRUE(app.running());
}

TEST_F(DesktopAppTest, WithoutAnySoundServerItStillShowsItsWindowAndANotice) {
  setenv("PULSE_SERVER", (home_.path() / "no-such-server").c_str(), 1);
  // An always-on microphone is opened at start-up.
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings_store.json") << R"({"settings":{"always_on_microphone":true}})";

  App app(home_.path() / "vumo.log", {});
  std::optional<Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app.log();
  EXPECT_TRUE(eventually([&] { return app.log().find("Failed to open the microphone at start-up") != std::string::npos; }))
      << app.log();
  EXPECT_TRUE(eventually([&] { return x_.drawn(*main); }, 120s)) << "the main page stays blank";
  std::this_thread::sleep_for(1s);  // the notice toast slides in
  screenshot("desktop-no-sound-server");
  EXPECT_TRUE(app.running());
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace vumo::testing
