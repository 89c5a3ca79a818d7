#include "tests/support/desktop_app.h"

#include "tests/support/dbus_session.h"
#include "tests/support/x_display.h"

// After the header: Xlib defines macros (None, Bool) that gtest's names would meet.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vumo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::expected<std::unique_ptr<PrivateDesktop>, std::string> PrivateDesktop::start() {
  std::unique_ptr<PrivateDesktop> desktop(new PrivateDesktop());
  auto display = XDisplay::start();
  if (!display) return std::unexpected("X display: " + display.error());
  desktop->display_ = std::move(*display);
  auto bus = DbusSession::start();
  if (!bus) return std::unexpected("session bus: " + bus.error());
  desktop->bus_ = std::make_unique<DbusSession>(std::move(*bus));
  desktop->bus_->export_address();
  return desktop;
}

PrivateDesktop::~PrivateDesktop() = default;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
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

App::App(const fs::path& log, std::vector<std::string> args) : log_(log) {
  // Benchmarks may compare another build's program (VUMO_E2E_EXECUTABLE).
  const char* other = std::getenv("VUMO_E2E_EXECUTABLE");
  std::string command = "exec '" + std::string(other && *other ? other : VUMO_TEST_EXECUTABLE) + "'";
  for (const auto& a : args) command += " " + a;
  command += " >'" + log.string() + "' 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
}

App::~App() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> App::wait(std::chrono::milliseconds limit) {
  int status = 0;
  if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool App::running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

XReader::XReader() : display_(XOpenDisplay(nullptr)) {
  // Windows come and go while the tree is walked: a vanished one is skipped.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
}

XReader::~XReader() {
  if (display_) XCloseDisplay(display_);
}

std::optional<XReader::Window> XReader::find(const std::string& title) {
  return find_below(DefaultRootWindow(display_), title);
}

bool XReader::viewable(Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
}

std::vector<std::string> XReader::states(Window w) {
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

std::optional<bool> XReader::accepts_input(Window w) {
  XWMHints* hints = XGetWMHints(display_, w);
  if (!hints) return std::nullopt;
  std::optional<bool> input;
  if (hints->flags & InputHint) input = hints->input != False;
  XFree(hints);
  return input;
}

std::optional<std::optional<std::uint32_t>> XReader::flat_colour(Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(display_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool varied = false;
  for (int y = 0; y < a.height && !varied; y += 4)
    for (int x = 0; x < a.width && !varied; x += 4) varied = XGetPixel(image, x, y) != first;
  XDestroyImage(image);
  if (varied) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(first & 0xffffff));
}

bool XReader::drawn(Window w) {
  auto colour = flat_colour(w);
  return colour && !*colour;
}

std::string XReader::name(Window w) {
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

void XReader::focus(Window w) {
  XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  XSync(display_, False);
}

XReader::Window XReader::focused() {
  Window w;
  int revert;
  XGetInputFocus(display_, &w, &revert);
  return w;
}

std::optional<XReader::Window> XReader::find_below(Window parent, const std::string& title) {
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

FreshProfile::FreshProfile() {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"}) {
    fs::path dir = home_.path() / name;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    setenv(name, dir.c_str(), 1);
  }
  char runtime[] = "/tmp/vumo-run-XXXXXX";
  if (mkdtemp(runtime) != nullptr) {
    runtime_dir_ = runtime;
    setenv("XDG_RUNTIME_DIR", runtime, 1);
  }
  unsetenv("HF_HOME");
}

FreshProfile::~FreshProfile() {
  std::error_code ignored;
  if (!runtime_dir_.empty()) fs::remove_all(runtime_dir_, ignored);
}

fs::path FreshProfile::data_dir() const { return home_.path() / "XDG_DATA_HOME" / "com.vumo.dictation"; }

}  // namespace vumo::testing
