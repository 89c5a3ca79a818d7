// A plain Xlib window for the desktop tests of text delivery: it reads key
// presses as Xlib clients without a toolkit do (XLookupString, whose keymap
// Xlib fetches again as soon as it reads the notice of a change, which may
// be before it translates key presses read with it), and answers the window
// manager's ping as toolkits do. Shift+Insert pastes the PRIMARY
// selection, as xterm does (and VTE terminals); with `paste-clipboard`,
// Ctrl+V pastes the CLIPBOARD, asked for through a window of a second
// connection of the program, as LibreOffice does.
//
//   vumo_test_xlib_text_window [view] [no-pong] [no-ping] [slow=<ms>] [stall=<n>:<ms>] [spin=<n>:<ms>]
//                              [elsewhere] [close-after=<n>]
//                              [exit-after=<n>] [stop-after=<n>] [stop-at=<n>] [focus-child] [quiet]
//                              [paste-clipboard] [menu-f10]
//
// Shows one window over the whole screen, takes the keyboard focus, and
// reports on standard output, one line each:
//   ready         the window has the keyboard focus
//   text <hex>    the whole text typed so far, as hex of its UTF-8, after each key
//   closed        the window is gone (close-after)
// It runs until its standard input closes or it is killed.
//
// Options, as windows that make typing hard: no-pong announces the ping
// and never answers it (a hung client); no-ping does not announce it (a
// client nobody can ask); slow=<ms> takes that long over each key press;
// stall=<n>:<ms> stops that long before the n-th key press (a window that
// hangs for a while, blocked); spin=<n>:<ms> computes that long there
// instead (a busy one); elsewhere names another machine as the client's,
// as a program shown from another host does; close-after=<n> destroys the window once it holds n
// characters; exit-after=<n> ends the program then (its window goes with
// its connection); stop-after=<n> stops the program then (SIGSTOP, after
// reporting the text), so that the keys after them wait unread until the
// test lets it go on (SIGCONT); stop-at=<n> stops it so as the n-th key
// press comes, before reading it (a key sent and not yet read, whatever
// the typing waited for before sending it); focus-child gives the keyboard focus to a subwindow, as
// toolkits that focus a widget's own window do (its keys reach the window);
// quiet reports, in place of the text, "count <n>" each time it holds
// another hundred characters (a long typing that nobody reads whole);
// menu-f10 opens the window's menu on F10 without a grab, as LibreOffice's
// menu bar does: the next key press is the menu's (it runs a command and
// closes it), not the text's.
//
// Each paste is reported as its text arrives.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace {

void emit(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The text a key press types, as Xlib translates it.
std::string typed(XKeyEvent& event) {
  char bytes[32];
  KeySym sym = NoSymbol;
  XLookupString(&event, bytes, sizeof bytes, &sym, nullptr);
  if (sym == XK_Return) return "\n";
  if (sym == XK_Tab) return "\t";
  char utf8[8] = {};
  if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), utf8, sizeof utf8) <= 1) return "";
  const auto first = static_cast<unsigned char>(utf8[0]);
  return first < 0x20 || first == 0x7f ? "" : std::string(utf8);
}

// The number of code points in a UTF-8 text.
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
  return n;
}

}  // namespace

// Appends the text a paste put into `window`'s `property` to `text`;
// false when there was none.
bool take_pasted(Display* display, Window window, Atom property, std::string& text) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool got = false;
  if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    if (format == 8 && count > 0) {
      text.append(reinterpret_cast<const char*>(data), count);
      got = true;
    }
    XFree(data);
  }
  return got;
}

int main(int argc, char** argv) {
  bool answers_ping = true, announces_ping = true, pastes_clipboard = false;
  int slow_ms = 0;
  std::size_t close_after = 0, exit_after = 0, stop_after = 0;
  int stall_at = 0, stall_ms = 0, spin_at = 0, spin_ms = 0, stop_at = 0;
  bool elsewhere = false;
  int presses = 0;
  bool focus_child = false, quiet = false, menu_f10 = false, in_menu = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "no-pong") answers_ping = false;
    if (arg == "no-ping") announces_ping = false;
    if (arg == "focus-child") focus_child = true;
    if (arg == "quiet") quiet = true;
    if (arg == "paste-clipboard") pastes_clipboard = true;
    if (arg == "menu-f10") menu_f10 = true;
    if (arg == "elsewhere") elsewhere = true;
    if (arg.starts_with("slow=")) slow_ms = std::stoi(std::string(arg.substr(5)));
    if (arg.starts_with("close-after=")) close_after = std::stoul(std::string(arg.substr(12)));
    if (arg.starts_with("exit-after=")) exit_after = std::stoul(std::string(arg.substr(11)));
    if (arg.starts_with("stop-after=")) stop_after = std::stoul(std::string(arg.substr(11)));
    if (arg.starts_with("stop-at=")) stop_at = std::stoi(std::string(arg.substr(8)));
    if (arg.starts_with("stall=") && arg.find(':') != std::string_view::npos) {
      stall_at = std::stoi(std::string(arg.substr(6, arg.find(':') - 6)));
      stall_ms = std::stoi(std::string(arg.substr(arg.find(':') + 1)));
    }
    if (arg.starts_with("spin=") && arg.find(':') != std::string_view::npos) {
      spin_at = std::stoi(std::string(arg.substr(5, arg.find(':') - 5)));
      spin_ms = std::stoi(std::string(arg.substr(arg.find(':') + 1)));
    }
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const Window root = DefaultRootWindow(display);
  const Window window = XCreateSimpleWindow(display, root, 0, 0, 1280, 800, 0, 0, 0xffffff);
  Atom protocols[] = {XInternAtom(display, "WM_DELETE_WINDOW", False), XInternAtom(display, "_NET_WM_PING", False)};
  XSetWMProtocols(display, window, protocols, announces_ping ? 2 : 1);
  XStoreName(display, window, "Vumo delivery test (Xlib)");
  // The process and the machine, as toolkits name them.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  if (elsewhere) std::snprintf(host, sizeof host, "%s", "elsewhere.invalid");
  XTextProperty machine{};
  char* host_name = host;
  if (XStringListToTextProperty(&host_name, 1, &machine)) {
    XSetWMClientMachine(display, window, &machine);
    XFree(machine.value);
  }
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(display, window, KeyPressMask | FocusChangeMask | StructureNotifyMask);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom pasted = XInternAtom(display, "VUMO_TEST_PASTE", False);
  const Window child = focus_child ? XCreateSimpleWindow(display, window, 0, 0, 640, 400, 0, 0, 0xeeeeee) : None;
  // Key events go no further up than the focus window: the subwindow reads
  // its own.
  if (child != None) XSelectInput(display, child, KeyPressMask);
  if (child != None) XMapWindow(display, child);
  XMapWindow(display, window);
  // The connection the CLIPBOARD is asked for through, and its hidden window.
  Display* reader = pastes_clipboard ? XOpenDisplay(nullptr) : nullptr;
  if (pastes_clipboard && !reader) return 1;
  const Window reader_window = reader ? XCreateSimpleWindow(reader, DefaultRootWindow(reader), 0, 0, 1, 1, 0, 0, 0) : 0;
  const Atom clipboard = reader ? XInternAtom(reader, "CLIPBOARD", False) : None;
  const Atom reader_utf8 = reader ? XInternAtom(reader, "UTF8_STRING", False) : None;
  const Atom reader_pasted = reader ? XInternAtom(reader, "VUMO_TEST_PASTE", False) : None;
  if (reader) XSync(reader, False);
  std::string text;
  bool ready = false;
  for (;;) {
    while (reader && XPending(reader) > 0) {
      XEvent event;
      XNextEvent(reader, &event);
      if (event.type == SelectionNotify && event.xselection.property != None &&
          take_pasted(reader, reader_window, reader_pasted, text))
        emit("text " + hex(text));
    }
    if (XPending(display) == 0) {
      pollfd fds[3] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0},
                       {reader ? ConnectionNumber(reader) : -1, POLLIN, 0}};
      poll(fds, 3, -1);
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) break;
      if (XPending(display) == 0) continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify:
        // Without a window manager nobody gives the window the focus.
        XSetInputFocus(display, child != None ? child : window, RevertToParent, CurrentTime);
        break;
      case FocusIn:
        if (!ready) emit("ready");
        ready = true;
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      case KeyPress:
        if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
        if (++presses == stall_at) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
        if (presses == spin_at)
          for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(spin_ms);
               std::chrono::steady_clock::now() < until;) {
          }
        if (presses == stop_at) raise(SIGSTOP);
        if (menu_f10 && XLookupKeysym(&event.xkey, 0) == XK_F10) {
          in_menu = true;
          break;
        }
        if (in_menu) {
          in_menu = false;
          break;
        }
        if ((event.xkey.state & ShiftMask) && XLookupKeysym(&event.xkey, 0) == XK_Insert) {
          XConvertSelection(display, XA_PRIMARY, utf8, pasted, window, event.xkey.time);
          break;
        }
        if (reader && (event.xkey.state & ControlMask) && XLookupKeysym(&event.xkey, 0) == XK_v) {
          XConvertSelection(reader, clipboard, reader_utf8, reader_pasted, reader_window, event.xkey.time);
          XFlush(reader);
          break;
        }
        if (const std::string more = typed(event.xkey); !more.empty()) {
          text += more;
          if (!quiet) emit("text " + hex(text));
          if (quiet && characters(text) % 100 == 0) emit("count " + std::to_string(characters(text)));
        }
        if (exit_after > 0 && characters(text) >= exit_after) {
          emit("closed");
          XCloseDisplay(display);
          return 0;
        }
        if (close_after > 0 && characters(text) >= close_after) {
          close_after = 0;
          XDestroyWindow(display, window);
          XSync(display, False);
          emit("closed");
        }
        if (stop_after > 0 && characters(text) >= stop_after) {
          stop_after = 0;
          raise(SIGSTOP);
        }
        break;
      case SelectionNotify:
        if (event.xselection.property != None && take_pasted(display, window, pasted, text)) emit("text " + hex(text));
        break;
      case ClientMessage:
        if (answers_ping && static_cast<Atom>(event.xclient.data.l[0]) == protocols[1]) {
          event.xclient.window = root;
          XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
          XFlush(display);
        }
        break;
      default: break;
    }
  }
  if (reader) XCloseDisplay(reader);
  XCloseDisplay(display);
  return 0;
}
