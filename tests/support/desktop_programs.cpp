#include "tests/support/desktop_programs.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/file/file.h"
#include "tests/support/temp_dir.h"
// After base/file: the X headers define Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vumo::testing {

namespace {

using namespace std::chrono_literals;

// A home folder of the program's own: no user's settings, no session.
std::filesystem::path fresh_home(std::string_view program) {
  static std::atomic<int> count = 0;
  const auto home = process_test_dir("desktop-programs") / (std::string(program) + "-" + std::to_string(++count));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / ".config");
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  return home;
}

std::vector<std::pair<std::string, std::string>> home_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_RUNTIME_DIR", home.string()},
          // No session bus, and temporary files and sockets in its own
          // folder: a program that looks for a running copy of itself there
          // finds none, and none finds it.
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
          {"TMPDIR", home.string()},
          {"NO_AT_BRIDGE", "1"}};
}

std::expected<process::Child, std::string> spawn(const std::string& program, std::vector<std::string> args,
                                                 std::vector<std::pair<std::string, std::string>> env) {
  args.insert(args.begin(), program);
  // Their chatter is not the test's output, and a pipe nobody reads
  // would stop them once full.
  auto child = process::Child::spawn({"/usr/bin/" + program, args, std::move(env), /*null_streams=*/true});
  if (!child) return std::unexpected("cannot start " + program + ": " + child.error().message());
  return std::move(*child);
}

// Ends the child: asked first, killed when it does not end.
void stop(process::Child& child) {
  ::kill(static_cast<pid_t>(child.pid()), SIGTERM);
  if (!child.wait_for(5s)) {
    child.kill();
    (void)child.wait();
  }
}

class Connection {
 public:
  Connection() : display_(XOpenDisplay(nullptr)) {}
  ~Connection() {
    if (display_) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

 private:
  Display* display_;
};

// Waits until `ready` holds, every 10 ms, at most `limit`.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

long cardinal(Display* display, ::Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 32 && count == 1)
    value = *reinterpret_cast<const long*>(data);
  if (data) XFree(data);
  return value;
}

// The viewable window of process `pid` that takes part in the window
// manager's protocols: a client's top-level window, on the root window or
// in a frame of the window manager. `other_than`: a window to pass over.
std::optional<::Window> top_level_of(Display* display, ::Window under, pid_t pid, int depth = 0,
                                     ::Window other_than = None) {
  ::Window root = None, parent = None;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    const ::Window w = children[i];
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, w, &attributes) || attributes.map_state != IsViewable) continue;
    Atom* protocols = nullptr;
    int n = 0;
    const bool managed = XGetWMProtocols(display, w, &protocols, &n) && n > 0;
    if (protocols) XFree(protocols);
    if (managed && cardinal(display, w, "_NET_WM_PID") == pid) {
      if (w != other_than) found = w;
    } else if (depth < 2) {
      found = top_level_of(display, w, pid, depth + 1, other_than);
    }
  }
  if (children) XFree(children);
  return found;
}

::Window focus_of(Display* display) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Presses and releases `key` through XTest, with Control held where
// `control`.
void press(Display* display, KeySym key, bool control = false) {
  const KeyCode control_key = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode code = XKeysymToKeycode(display, key);
  if (control) XTestFakeKeyEvent(display, control_key, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display, control_key, False, CurrentTime);
  XSync(display, False);
}

}  // namespace

std::expected<std::unique_ptr<WindowManager>, std::string> WindowManager::start(std::chrono::milliseconds limit) {
  Connection x;
  if (!x.get()) return std::unexpected(std::string("cannot open the display"));
  auto child = spawn("openbox", {"--sm-disable"}, home_env(fresh_home("openbox")));
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<WindowManager> wm(new WindowManager(std::move(*child)));
  // A window manager names its check window on the root once it manages
  // the display.
  const bool managing = wait_until(
      [&] { return cardinal(x.get(), DefaultRootWindow(x.get()), "_NET_SUPPORTING_WM_CHECK") > 0; }, limit);
  if (!managing) return std::unexpected(std::string("openbox did not take over the display in time"));
  return wm;
}

WindowManager::~WindowManager() {
  stop(child_);
  // The next window manager, or a test without one, finds the root free.
  Connection x;
  if (x.get()) {
    XDeleteProperty(x.get(), DefaultRootWindow(x.get()), XInternAtom(x.get(), "_NET_SUPPORTING_WM_CHECK", False));
    XSync(x.get(), False);
  }
}

std::expected<std::unique_ptr<Compositor>, std::string> Compositor::start(std::chrono::milliseconds limit) {
  Connection x;
  if (!x.get()) return std::unexpected(std::string("cannot open the display"));
  auto child = spawn("xcompmgr", {}, home_env(fresh_home("xcompmgr")));
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<Compositor> compositor(new Compositor(std::move(*child)));
  const Atom selection = XInternAtom(x.get(), ("_NET_WM_CM_S" + std::to_string(DefaultScreen(x.get()))).c_str(), False);
  if (!wait_until([&] { return XGetSelectionOwner(x.get(), selection) != None; }, limit)) {
    return std::unexpected(std::string("xcompmgr did not take the compositing selection in time"));
  }
  return compositor;
}

Compositor::~Compositor() { stop(child_); }

const char* QtTextEditor::name(Program program) {
  return program == Program::FeatherPad ? "featherpad" : "focuswriter";
}

std::expected<std::unique_ptr<QtTextEditor>, std::string> QtTextEditor::start(Program program,
                                                                              std::chrono::milliseconds limit) {
  Connection x;
  if (!x.get()) return std::unexpected(std::string("cannot open the display"));
  XSetErrorHandler(ignore_errors);
  const std::string name = QtTextEditor::name(program);
  const auto home = fresh_home(name);
  const auto file = home / "typed.txt";
  // The editor's own settings file: a typed text is kept as typed.
  std::filesystem::path settings;
  std::string_view settings_text;
  std::vector<std::string> args;
  if (program == Program::FeatherPad) {
    settings = home / ".config/featherpad/fp.conf";
    settings_text =
        "[text]\n"
        "appendEmptyLine=false\n"
        "autoBracket=false\n"
        "autoReplace=false\n"
        "autoSave=false\n"
        "noIndent=true\n"
        "removeTrailingSpaces=false\n"
        "saveLastFilesList=false\n"
        "[window]\n"
        "position=none\n";
    args = {"--standalone", file.string()};
  } else {
    // Its first start would take the full screen; its typewriter sounds and
    // the spell checker's marks stay off too, and its theme has no
    // background picture, which costs it time to scale as it starts.
    settings = home / ".config/GottCode/FocusWriter.conf";
    settings_text =
        "[Edit]\n"
        "SmartQuotes=false\n"
        "TypewriterSounds=false\n"
        "[Spelling]\n"
        "HighlightMisspelled=false\n"
        "[ThemeManager]\n"
        "Theme=oldschool\n"
        "ThemeDefault=true\n"
        "[Window]\n"
        "Fullscreen=false\n";
    args = {file.string()};
  }
  std::filesystem::create_directories(settings.parent_path());
  if (!file::replace_file(settings, settings_text, 0600) || !file::replace_file(file, "", 0600))
    return std::unexpected("cannot write " + name + "'s files");
  auto env = home_env(home);
  env.emplace_back("QT_QPA_PLATFORM", "xcb");
  // No input method between the keys and the editor.
  env.emplace_back("QT_IM_MODULE", "");
  env.emplace_back("XMODIFIERS", "");
  auto child = spawn(name, std::move(args), std::move(env));
  if (!child) return std::unexpected(child.error());
  const auto pid = static_cast<pid_t>(child->pid());
  std::optional<::Window> window;
  const bool mapped =
      wait_until([&] { return (window = top_level_of(x.get(), DefaultRootWindow(x.get()), pid)).has_value(); }, limit);
  std::unique_ptr<QtTextEditor> editor(new QtTextEditor(std::move(*child), file, mapped ? *window : 0));
  if (!mapped) return std::unexpected(name + "'s window did not appear in time");
  // Without a window manager nobody gives it the focus but itself, and it
  // takes it only as it maps.
  const bool focused = wait_until(
      [&] {
        if (focus_of(x.get()) == *window) return true;
        XSetInputFocus(x.get(), *window, RevertToParent, CurrentTime);
        XSync(x.get(), False);
        return false;
      },
      limit);
  if (!focused) return std::unexpected(name + "'s window did not get the focus in time");
  if (program == Program::FocusWriter && !editor->wait_taking_keys(limit))
    return std::unexpected(name + " did not take keys in time");
  return editor;
}

bool QtTextEditor::wait_taking_keys(std::chrono::milliseconds limit) {
  Connection x;
  if (!x.get()) return false;
  const auto saved = [&] { return file::read_whole_file(file_).value_or(""); };
  // A letter and a save, again while the file stays empty: the keys the
  // editor lost leave nothing, and those it read all come before the save
  // that shows them.
  const bool taking = wait_until(
      [&] {
        press(x.get(), XK_x);
        press(x.get(), XK_s, /*control=*/true);
        return wait_until([&] { return !saved().empty(); }, 100ms);
      },
      limit);
  if (!taking) return false;
  // The letters go, all of them, and the empty file is saved.
  press(x.get(), XK_a, /*control=*/true);
  press(x.get(), XK_Delete);
  press(x.get(), XK_s, /*control=*/true);
  return wait_until([&] { return saved().empty(); }, limit);
}

QtTextEditor::~QtTextEditor() { stop(child_); }

bool QtTextEditor::focused() const {
  Connection x;
  return x.get() && focus_of(x.get()) == window_;
}

void QtTextEditor::click_menu_bar() const {
  Connection x;
  if (!x.get()) return;
  int root_x = 0, root_y = 0;
  ::Window child = None;
  // The title sits at the window's top left, below no frame of its own.
  XTranslateCoordinates(x.get(), window_, DefaultRootWindow(x.get()), 20, 11, &root_x, &root_y, &child);
  XTestFakeMotionEvent(x.get(), DefaultScreen(x.get()), root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(x.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(x.get(), 1, False, CurrentTime);
  XSync(x.get(), False);
}

bool QtTextEditor::menu_open() const {
  Connection x;
  if (!x.get()) return false;
  Display* d = x.get();
  const ::Window root = DefaultRootWindow(d);
  // A menu is a viewable child of the root of the editor's process (with
  // no frame: it sets override-redirect) of the drop-down menu's type.
  ::Window its_root = None, parent = None, *children = nullptr;
  unsigned count = 0;
  bool shown = false;
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom menu = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False);
  if (XQueryTree(d, root, &its_root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !shown; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable ||
          !attributes.override_redirect || cardinal(d, children[i], "_NET_WM_PID") != static_cast<long>(child_.pid()))
        continue;
      Atom got = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, children[i], type, 0, 8, False, XA_ATOM, &got, &format, &n, &after, &data) == Success &&
          data) {
        for (unsigned long k = 0; k < n; ++k) shown = shown || reinterpret_cast<const Atom*>(data)[k] == menu;
      }
      if (data) XFree(data);
    }
  }
  if (children) XFree(children);
  if (!shown) return false;
  // The server refuses a grab for an unmapped window of this connection's
  // before it would take the keyboard, and says "already grabbed" first
  // while another client holds it.
  XSetWindowAttributes attributes{};
  const ::Window probe = XCreateWindow(d, root, 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, &attributes);
  const int grab = XGrabKeyboard(d, probe, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (grab == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  return grab == AlreadyGrabbed;
}

bool QtTextEditor::alone_and_running() {
  if (child_.wait_for(0ms)) return false;
  Connection x;
  if (!x.get()) return false;
  const auto pid = static_cast<pid_t>(child_.pid());
  return top_level_of(x.get(), DefaultRootWindow(x.get()), pid) == window_ &&
         !top_level_of(x.get(), DefaultRootWindow(x.get()), pid, 0, window_);
}

std::string QtTextEditor::wait_text(const std::string& want, std::chrono::milliseconds limit) {
  {
    Connection x;
    if (!x.get()) return {};
    press(x.get(), XK_s, /*control=*/true);
  }
  std::string last;
  wait_until(
      [&] {
        last = file::read_whole_file(file_).value_or("");
        return last == want;
      },
      limit);
  return last;
}

}  // namespace vumo::testing
