#include "platform/input/x11_window_reading.h"

#include <X11/Xatom.h>
#include <X11/Xresource.h>  // XUniqueContext
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace vumo::platform::x11 {

namespace {

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// The window, from `window` up to the root, whose client answers pings.
std::optional<::Window> pingable_window(Display* display, ::Window window) {
  const Atom ping = atom(display, "_NET_WM_PING");
  const ::Window root = DefaultRootWindow(display);
  while (window != None && window != root) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
      const bool answers = std::find(protocols, protocols + count, ping) != protocols + count;
      XFree(protocols);
      if (answers) return window;
    }
    ::Window parent = None, root_return = None;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    window = parent;
  }
  return std::nullopt;
}

// The process id the window's client gave it (_NET_WM_PID); 0 when none.
pid_t window_pid(Display* display, ::Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, atom(display, "_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32 && count == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<const long*>(data));
  if (data) XFree(data);
  return pid;
}

// The core events this connection selected on the root window and the
// followed one. The keyboard extension's notices stay in the queue for the
// keyboard, and so do the focus changes and the input extension's events
// that the keyboard follows while it types (`x11::TextWatch`).
Bool is_core_event(Display*, XEvent* event, XPointer) {
  return event->type >= KeyPress && event->type < LASTEvent && event->type != FocusIn && event->type != FocusOut &&
         event->type != GenericEvent;
}

// As `is_core_event`, noting (in the bool `seen` points to) a notice met in
// the queue before the core event taken: the events are looked at in the
// order the server sent them.
Bool is_core_event_noting_notices(Display* display, XEvent* event, XPointer seen) {
  if (is_core_event(display, event, nullptr)) return True;
  if (event->type >= LASTEvent) *reinterpret_cast<bool*>(seen) = true;
  return False;
}

// A token nobody can guess: the answer is the pinged client's, which alone
// received the ping.
long random_token() {
  static thread_local std::random_device source;
  return static_cast<long>(source() & 0xffffffffu);
}

}  // namespace

void select_also(Display* display, ::Window window, long mask, bool on) {
  // Xlib's context table of the connection holds the selection as set
  // here last; it goes with the connection when it closes.
  static const XContext selection = XUniqueContext();
  XPointer data = nullptr;
  const long was = XFindContext(display, window, selection, &data) == 0 ? reinterpret_cast<long>(data) : 0;
  const long selected = on ? was | mask : was & ~mask;
  if (selected == was) return;
  // (A window that has gone gives an error the connection swallows.)
  XSelectInput(display, window, selected);
  if (selected == 0) {
    XDeleteContext(display, window, selection);
  } else {
    XSaveContext(display, window, selection, reinterpret_cast<XPointer>(selected));
  }
}

bool WindowReading::follow(std::optional<::Window> focus) {
  end();
  proven_ = 0;
  proven_at_notice_.reset();
  gone_ = false;
  if (!focus || *focus == None || *focus == PointerRoot) return false;
  // Whether it goes is followed even where it cannot be asked.
  followed_ = *focus;
  const auto target = pingable_window(display_, *focus);
  if (!target || window_pid(display_, *target) == getpid()) return false;
  target_ = *target;
  // The client sends its answer to the root window, for the window
  // manager: this connection listens there while it follows the window,
  // and to the window's own end. Toolkits send it with different masks
  // (GTK and Chromium with SubstructureNotify, Qt with StructureNotify,
  // each beside SubstructureRedirect, which only the window manager may
  // select): an answer reaches whoever selected any of them.
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask | StructureNotifyMask);
  select_also(display_, target_, StructureNotifyMask, true);
  return true;
}

void WindowReading::mark(std::size_t sent) {
  if (target_ == None) return;
  const long token = random_token();
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = target_;
  request.xclient.message_type = atom(display_, "WM_PROTOCOLS");
  request.xclient.format = 32;
  request.xclient.data.l[0] = static_cast<long>(atom(display_, "_NET_WM_PING"));
  request.xclient.data.l[1] = token;
  request.xclient.data.l[2] = static_cast<long>(target_);
  XSendEvent(display_, target_, False, NoEventMask, &request);
  pending_.push_back({token, sent, ++pings_});
}

void WindowReading::read_answers() {
  if (target_ == None) return;
  const Atom protocols = atom(display_, "WM_PROTOCOLS");
  const Atom ping = atom(display_, "_NET_WM_PING");
  XEvent event;
  bool notice = false;
  while (XCheckIfEvent(display_, &event, is_core_event_noting_notices, reinterpret_cast<XPointer>(&notice))) {
    // What the client had read as the first notice came: the answers
    // before it in the queue are read already.
    if (notice && !proven_at_notice_) proven_at_notice_ = proven_;
    if (event.type == DestroyNotify && event.xdestroywindow.window == target_) gone_ = true;
    if (event.type != ClientMessage || event.xclient.message_type != protocols ||
        static_cast<Atom>(event.xclient.data.l[0]) != ping || event.xclient.window != DefaultRootWindow(display_) ||
        static_cast<::Window>(event.xclient.data.l[2]) != target_)
      continue;
    // Answers come in the order of the pings: one answers for those
    // before it too.
    // (Other clients' pings, the window manager's, are answered there too.)
    const long token = event.xclient.data.l[1] & 0xffffffffL;
    const auto answered = std::find_if(pending_.begin(), pending_.end(), [&](const Ping& p) { return p.token == token; });
    if (answered == pending_.end()) continue;
    last_answer_ = std::max(last_answer_, answered->number);
    proven_ = std::max(proven_, answered->sent);
    pending_.erase(pending_.begin(), answered + 1);
  }
  if (notice && !proven_at_notice_) proven_at_notice_ = proven_;
}

std::size_t WindowReading::proven() {
  read_answers();
  return proven_;
}

namespace {

// Waits for `fd` (may be -1) or `wake` to become readable, at most `time`:
// true when `wake` did.
bool woken_within(int fd, int wake, std::chrono::milliseconds time) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  ::poll(p, 2, static_cast<int>(std::max<long>(time.count(), 0)));
  return wake >= 0 && (p[1].revents & POLLIN);
}

}  // namespace

CaughtUp WindowReading::wait_for(std::size_t sent, std::chrono::milliseconds limit, int wake,
                                 const std::function<bool()>& stopped, const std::function<bool()>& held_back,
                                 std::chrono::milliseconds held_limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  const auto interrupted = [&] { return stopped && stopped(); };
  constexpr auto kLook = std::chrono::milliseconds(10);
  // Keys a grab holds back reach the client only once it ends; answers to
  // pings sent meanwhile prove nothing. Once no grab holds them, those it
  // held have gone out ahead of a new ping.
  bool was_held = false;
  const auto held_since = std::chrono::steady_clock::now();
  while (held_back && held_back()) {
    was_held = true;
    if (interrupted()) return CaughtUp::Interrupted;
    if (std::chrono::steady_clock::now() - held_since >= held_limit) return CaughtUp::HeldBack;
    if (left().count() <= 0) return CaughtUp::NoAnswer;
    if (woken_within(-1, wake, std::min(left(), kLook))) return CaughtUp::Interrupted;
  }
  if (target_ == None) return CaughtUp::CannotAsk;
  // Where a grab may hold keys back, only the answer to a ping sent once
  // none does counts: one to an earlier ping may have come while the keys
  // waited in the server.
  std::optional<std::uint64_t> fresh;
  if (was_held || held_back) {
    pending_.clear();
    mark(sent);
    fresh = pending_.back().number;
  } else {
    read_answers();
    if (proven_ >= sent) return CaughtUp::Yes;
    if (pending_.empty() || pending_.back().sent < sent) mark(sent);
  }
  XFlush(display_);
  const auto done = [&] { return fresh ? last_answer_ >= *fresh : proven_ >= sent; };
  for (;;) {
    read_answers();
    if (done()) return CaughtUp::Yes;
    if (gone_) return CaughtUp::NoAnswer;
    if (interrupted()) return CaughtUp::Interrupted;
    if (left().count() <= 0) return CaughtUp::NoAnswer;
    if (woken_within(ConnectionNumber(display_), wake, std::min(left(), kLook))) return CaughtUp::Interrupted;
  }
}

bool WindowReading::gone() {
  if (followed_ == None) return false;
  read_answers();
  if (gone_) return true;
  // The connection swallows the error of a window that no longer exists.
  // One no longer shown counts too: a program that closes its window hides
  // it first, and may drop every key it had yet to read with it.
  XWindowAttributes attributes;
  gone_ = XGetWindowAttributes(display_, followed_, &attributes) == 0 || attributes.map_state == IsUnmapped;
  return gone_;
}

void WindowReading::end() {
  followed_ = None;
  if (target_ == None) return;
  XSelectInput(display_, DefaultRootWindow(display_), NoEventMask);
  select_also(display_, target_, StructureNotifyMask, false);
  XSync(display_, False);
  XEvent event;
  while (XCheckIfEvent(display_, &event, is_core_event, nullptr)) {
  }
  target_ = None;
  pending_.clear();
}

}  // namespace vumo::platform::x11
