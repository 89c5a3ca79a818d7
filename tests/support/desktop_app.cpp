/*
 * Runs the desktop program for tests, and reads and drives its windows through Xlib.
 * PrivateDesktop and FreshProfile prepare the display, the bus and the user folders through this
 * process's environment, so they must exist before the App that inherits it. App runs the program
 * through a shell, XReader asks the X server for the present state of windows, and WindowStates
 * keeps a copy of one window's state current from its events. Both readers connect in their
 * constructors, so DISPLAY must be set by then.
 */
#include "tests/support/desktop_app.h"

#include "tests/support/dbus_session.h"
#include "tests/support/x_display.h"

// After the header: Xlib defines macros (None, Bool) that gtest's names would meet.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  // One last look after the limit: a condition that came true during the final sleep still counts,
  // and a limit of zero asks once.
  return done();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
// The build's program, or another build's that a benchmark compares
// (VUMO_E2E_EXECUTABLE).
fs::path program_under_test() {
  const char* other = std::getenv("VUMO_E2E_EXECUTABLE");
  return other && *other ? fs::path(other) : fs::path(VUMO_TEST_EXECUTABLE);
}
}  // namespace

App::App(const fs::path& log, std::vector<std::string> args) : App(program_under_test(), log, std::move(args)) {}

// The shell opens the log, then exec puts the program in its place, so pid_ is the program's own
// and signals sent there reach it. A successful spawn only means that the shell started: a program
// it cannot find shows as exit code 127 from wait().
App::App(const fs::path& program, const fs::path& log, std::vector<std::string> args) : log_(log) {
  std::string command = "exec '" + program.string() + "'";
  for (const auto& a : args) command += " " + a;
  command += " >'" + log.string() + "' 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
}

App::~App() {
  // Without this check, a pid_ of -1 would make kill() signal every process this user may signal.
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
  // The process is reaped and its number free for reuse, so -1 keeps running() and the destructor
  // away from it.
  pid_ = -1;
  // As a shell reports it: an end by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool App::running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

// Xlib keeps one error handler for the whole process, so this one also covers the connections of
// WindowStates and outlives the reader. Xlib's default handler would end the test on the first
// error. The other methods need an open display, so ok() comes first.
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

std::vector<XReader::Window> XReader::toplevels() {
  std::vector<Window> out;
  Window root, up, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &up, &children, &n)) out.assign(children, children + n);
  if (children) XFree(children);
  return out;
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
  // The length counts 32-bit units, so at most 64 atoms are read. A window without the property
  // leaves the list empty.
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
  // The field has a meaning only when its flag is set; otherwise the answer stays empty, as for a
  // window with no hints.
  if (hints->flags & InputHint) input = hints->input != False;
  XFree(hints);
  return input;
}

std::optional<std::pair<std::string, std::string>> XReader::wm_class(Window w) {
  XClassHint hint{};
  if (!XGetClassHint(display_, w, &hint)) return std::nullopt;
  std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

std::vector<XReader::Icon> XReader::icons(Window w) {
  std::vector<Icon> out;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) != Success || !data) {
    return out;
  }
  // 32-bit items come as longs: width, height, then width x height pixels, per icon.
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long i = 0; i + 2 <= count;) {
    Icon icon{static_cast<int>(items[i]), static_cast<int>(items[i + 1]), {}};
    const unsigned long pixels = items[i] * items[i + 1];
    i += 2;
    // An icon whose pixels run past the data is dropped, and the ones before it are kept. A lone 2
    // x 2 icon has 6 items: i is 2 after the size, pixels is 4, and 2 + 4 does not exceed 6, so it
    // is taken.
    if (i + pixels > count) break;
    for (unsigned long k = 0; k < pixels; ++k) icon.argb.push_back(static_cast<std::uint32_t>(items[i + k]));
    i += pixels;
    out.push_back(std::move(icon));
  }
  XFree(data);
  return out;
}

std::vector<XReader::Rect> XReader::shape(Window w) {
  std::vector<Rect> out;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display_, w, ShapeBounding, &count, &ordering);
  for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
  return out;
}

WindowStates::WindowStates(XReader::Window window) : display_(XOpenDisplay(nullptr)), window_(window) {
  int error_base = 0;
  // Extension events have no fixed number: until() recognises a shape event by adding this base.
  // Without the extension the display is closed again, ok() is false and until() returns false at
  // once.
  if (display_ && !XShapeQueryExtension(display_, &shape_event_base_, &error_base)) {
    XCloseDisplay(display_);
    display_ = nullptr;
  }
  if (!display_) return;
  // Events first, then the state they change: nothing falls in between.
  XSelectInput(display_, window_, StructureNotifyMask);
  XShapeSelectInput(display_, window_, ShapeNotifyMask);
  // The server handles one connection's requests in order, so a change made after the selection
  // but before this query is in the answer and in the event queue too; until() then applies it
  // once more.
  XWindowAttributes a{};
  XGetWindowAttributes(display_, window_, &a);
  state_.mapped = a.map_state != IsUnmapped;
  state_.width = a.width;
  state_.height = a.height;
  Bool bounding = False, clip = False;
  int bx = 0, by = 0, cx = 0, cy = 0;
  unsigned int bw = 0, bh = 0, cw = 0, ch = 0;
  XShapeQueryExtents(display_, window_, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
  state_.shaped = bounding;
  state_.extents = {bx, by, static_cast<int>(bw), static_cast<int>(bh)};
}

WindowStates::~WindowStates() {
  if (display_) XCloseDisplay(display_);
}

int WindowStates::State::shown_area() const {
  if (!shaped) return width * height;
  // The overlap of the shape's extents with the window, per axis. In a window 100 wide, extents
  // from x = -10 with width 60 give min(50, 100) - max(-10, 0) = 50. Extents from x = 120 with
  // width 10 give 100 - 120 = -20, which counts as 0; two negative sides multiplied would
  // otherwise look like a positive area.
  const int w = std::min(extents.x + extents.width, width) - std::max(extents.x, 0);
  const int h = std::min(extents.y + extents.height, height) - std::max(extents.y, 0);
  return std::max(w, 0) * std::max(h, 0);
}

bool WindowStates::until(const std::function<bool(const State&)>& done, std::chrono::milliseconds limit,
                         const std::function<void(const State&)>& each) {
  if (!display_) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(state_)) {
    // Events may already sit in Xlib's own queue, where poll() cannot see them, so the socket is
    // waited on only once XPending() finds none. The limit is checked only then too: queued events
    // are still taken after it has passed. Events left when `done` holds stay queued for the next
    // call.
    while (XPending(display_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    XEvent e;
    XNextEvent(display_, &e);
    if (e.xany.window != window_) continue;
    if (e.type == MapNotify) {
      state_.mapped = true;
    } else if (e.type == UnmapNotify) {
      state_.mapped = false;
    } else if (e.type == ConfigureNotify) {
      state_.width = e.xconfigure.width;
      state_.height = e.xconfigure.height;
    } else if (e.type == shape_event_base_ + ShapeNotify) {
      const auto& shape = reinterpret_cast<const XShapeEvent&>(e);
      // Changes of the clip shape arrive as the same event type but do not touch the state kept
      // here.
      if (shape.kind != ShapeBounding) continue;
      state_.shaped = shape.shaped;
      state_.extents = {shape.x, shape.y, static_cast<int>(shape.width), static_cast<int>(shape.height)};
    } else {
      continue;
    }
    if (each) each(state_);
  }
  return true;
}

std::optional<std::optional<std::uint32_t>> XReader::flat_colour(Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(display_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  // Every fourth pixel in both directions is compared with the top left one: 25 x 10 = 250 samples
  // in a 100 x 40 window. A detail that falls between the samples does not count as a second
  // colour.
  const unsigned long first = XGetPixel(image, 0, 0);
  bool varied = false;
  for (int y = 0; y < a.height && !varied; y += 4)
    for (int x = 0; x < a.width && !varied; x += 4) varied = XGetPixel(image, x, y) != first;
  XDestroyImage(image);
  // Built in place: GCC 12 warns on a copied empty inner value.
  if (varied) return std::optional<std::optional<std::uint32_t>>(std::in_place, std::nullopt);
  return std::optional<std::optional<std::uint32_t>>(std::in_place, static_cast<std::uint32_t>(first & 0xffffff));
}

bool XReader::drawn(Window w) {
  auto colour = flat_colour(w);
  return colour && !*colour;
}

std::optional<std::uint32_t> XReader::pixel(Window w, int x, int y) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(display_, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const auto value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xffffff);
  XDestroyImage(image);
  return value;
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
    // Climbs one parent per call and stops at the window directly below the root, whose own name
    // is left out.
    if (parent != root) out += " in " + name(parent);
  }
  return out;
}

void XReader::focus(Window w) {
  // The server refuses the focus to a window that is not viewable, and the error handler drops
  // that error; focused() tells whether it took effect.
  XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  XSync(display_, False);
}

void XReader::request_close(Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window, whatever events that client selected.
  XSendEvent(display_, w, False, NoEventMask, &e);
  XSync(display_, False);
}

XReader::Window XReader::focused() {
  Window w;
  int revert;
  // The answer can also be None or PointerRoot, which are not windows.
  XGetInputFocus(display_, &w, &revert);
  return w;
}

std::optional<XReader::Window> XReader::find_below(Window parent, const std::string& title) {
  Window root, up, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display_, parent, &root, &up, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  // A child's own title is compared before its descendants are searched, so an outer window wins
  // over an inner one of the same title. A window that vanishes meanwhile fails its query and
  // yields nothing.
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
  // Each folder bears its variable's name; data_dir() relies on that for XDG_DATA_HOME.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"}) {
    fs::path dir = home_.path() / name;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    setenv(name, dir.c_str(), 1);
  }
  char runtime[] = "/tmp/vumo-run-XXXXXX";
  // mkdtemp() fills in the X's in place and creates the folder for its owner alone. If it fails,
  // XDG_RUNTIME_DIR keeps its earlier value and runtime_dir_ stays empty, so the destructor
  // removes nothing.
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
