#include "platform/input/x11_text_watch.h"

#include "platform/input/x11_window_reading.h"

#include <X11/XKBlib.h>
#include <X11/Xlibint.h>  // XESetWireToEventCookie
#include <X11/Xutil.h>    // IsModifierKey
#undef min
#undef max
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace vumo::platform::x11 {

namespace {

void select_raw_presses(Display* display, bool on) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
  }
  // The master devices' raw events name the device they came from
  // (`sourceid`), once each.
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
}

// Adds the focus changes to what this connection selected on `window`
// (the window reading's own selection stays), or takes them away again.
void select_focus_changes(Display* display, ::Window window, bool on) {
  select_also(display, window, FocusChangeMask, on);
}

struct Filter {
  const TextWatch* watch;
  int xi_opcode;
  unsigned long before;
  bool (*follows)(const TextWatch*, ::Window);
};

bool earlier(unsigned long a, unsigned long b) { return static_cast<long>(a - b) < 0; }

}  // namespace

// Xlib frees the data of every input extension event nobody has claimed yet
// whenever any reader of the connection looks at its queue (the window
// reading's look for answers, the layout's for notices): an event still in
// the queue may have lost its data by the time the watch reads it. So the
// raw presses are taken as Xlib reads them off the wire, through the
// extension's own converter, by the watch of that connection.
namespace {

using Converter = Bool (*)(Display*, XGenericEventCookie*, xEvent*);
struct Tap {
  TextWatch* watch;
  Converter original;
};
std::mutex taps_mutex;
std::map<Display*, Tap>& taps() {
  static std::map<Display*, Tap> by_display;
  return by_display;
}

}  // namespace

Bool TextWatch::tap(Display* display, XGenericEventCookie* cookie, xEvent* wire) {
  Tap tap{nullptr, nullptr};
  {
    std::lock_guard lock(taps_mutex);
    if (const auto found = taps().find(display); found != taps().end()) tap = found->second;
  }
  const Bool converted = tap.original ? tap.original(display, cookie, wire) : False;
  if (converted && tap.watch && tap.watch->active() && cookie->data &&
      (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawButtonPress)) {
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    tap.watch->raw_.push_back({cookie->serial, cookie->evtype == XI_RawButtonPress, raw->detail, raw->sourceid,
                               (raw->flags & XIKeyRepeat) != 0});
  }
  return converted;
}

void TextWatch::close() {
  stop();
  if (xi_opcode_ < 0) return;
  Converter original = nullptr;
  {
    std::lock_guard lock(taps_mutex);
    if (const auto found = taps().find(display_); found != taps().end()) {
      original = found->second.original;
      taps().erase(found);
    }
  }
  if (original) XESetWireToEventCookie(display_, xi_opcode_, original);
  xi_opcode_ = -1;
}

TextWatch::~TextWatch() {
  // The connection may be closed by now: only the entry goes.
  std::lock_guard lock(taps_mutex);
  if (const auto found = taps().find(display_); found != taps().end() && found->second.watch == this) taps().erase(found);
}

TextWatch::TextWatch(Display* display) : display_(display) {
  int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
  // Raw events reach every client that selected them, also while another
  // one holds a grab, from version 2.1 on.
  if (XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) &&
      XIQueryVersion(display_, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 1))) {
    xi_opcode_ = opcode;
    std::lock_guard lock(taps_mutex);
    taps()[display_] = Tap{this, XESetWireToEventCookie(display_, opcode, &TextWatch::tap)};
  }
}

void TextWatch::start(::Window focus, int xtest_device, bool grabbed) {
  stop();
  xtest_device_ = xtest_device;
  seen_ = {};
  grab_active_ = grabbed;
  pending_.reset();
  own_presses_.clear();
  raw_.clear();
  if (xi_opcode_ >= 0) select_raw_presses(display_, true);
  windows_.push_back(focus);
  select_focus_changes(display_, focus, true);
}

void TextWatch::follow_also(::Window focus) {
  if (!active() || follows(focus)) return;
  windows_.push_back(focus);
  select_focus_changes(display_, focus, true);
}

void TextWatch::stop() {
  if (!active()) return;
  if (xi_opcode_ >= 0) select_raw_presses(display_, false);
  for (const ::Window window : windows_) select_focus_changes(display_, window, false);
  XSync(display_, False);
  read(NextRequest(display_));
  windows_.clear();
  own_presses_.clear();
  raw_.clear();
  pending_.reset();
}

void TextWatch::own_press(unsigned keycode) {
  if (active()) own_presses_.push_back(keycode);
}

bool TextWatch::follows(::Window window) const {
  return std::find(windows_.begin(), windows_.end(), window) != windows_.end();
}

bool TextWatch::is_modifier(unsigned keycode) {
  const KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, 0);
  return IsModifierKey(sym) || sym == XK_Caps_Lock || sym == XK_Num_Lock;
}

void TextWatch::commit_pending() {
  if (!pending_) return;
  if (!seen_.key) seen_.key = pending_->serial;
  seen_.key_not_modifier = seen_.key_not_modifier || !pending_->modifier;
  pending_.reset();
}

void TextWatch::on_press(const RawPress& press) {
  if (press.button) {
    // Buttons 4 to 7 are the wheel's: they scroll, and move no caret.
    if ((press.detail < 4 || press.detail > 7) && !seen_.click) seen_.click = press.serial;
    return;
  }
  if (press.repeat) return;
  if (press.source == xtest_device_ && !own_presses_.empty() &&
      own_presses_.front() == static_cast<unsigned>(press.detail)) {
    own_presses_.pop_front();
    return;
  }
  commit_pending();
  if (grab_active_) {
    seen_.key_grabbed = true;
  } else {
    pending_ = Pending{press.serial, is_modifier(static_cast<unsigned>(press.detail))};
  }
}

void TextWatch::on_focus_change(const XFocusChangeEvent& focus) {
  const unsigned long serial = focus.serial;
  if (focus.type == FocusOut && focus.mode == NotifyGrab) {
    // A grab that a press began comes with that press.
    if (pending_ && pending_->serial == serial) {
      pending_.reset();
      seen_.key_grabbed = true;
    }
    grab_active_ = true;
    if (!seen_.grab) seen_.grab = serial;
  } else if (focus.type == FocusIn && focus.mode == NotifyUngrab) {
    grab_active_ = false;
  } else if (focus.type == FocusOut && focus.mode != NotifyUngrab && focus.detail != NotifyPointer &&
             !seen_.focus_out) {
    seen_.focus_out = serial;
  }
}

void TextWatch::read(unsigned long before) {
  if (!active()) return;
  Filter filter{this, xi_opcode_, before, [](const TextWatch* w, ::Window window) { return w->follows(window); }};
  const auto wanted = [](Display*, XEvent* event, XPointer data) -> Bool {
    const auto& f = *reinterpret_cast<const Filter*>(data);
    // Events of later requests wait for the round trip that brings the
    // rest of what came with them.
    if (static_cast<long>(event->xany.serial - f.before) >= 0) return False;
    if (event->type == GenericEvent)
      return event->xcookie.extension == f.xi_opcode &&
             (event->xcookie.evtype == XI_RawKeyPress || event->xcookie.evtype == XI_RawButtonPress);
    if (event->type == FocusIn || event->type == FocusOut) return f.follows(f.watch, event->xfocus.window);
    return False;
  };
  // The raw events' entries go from the queue (their presses came through
  // `tap`); the focus changes are taken in order.
  std::vector<XFocusChangeEvent> focus_changes;
  XEvent event;
  while (XCheckIfEvent(display_, &event, wanted, reinterpret_cast<XPointer>(&filter)))
    if (event.type != GenericEvent) focus_changes.push_back(event.xfocus);
  // Both in the server's order: a press comes before the grab it begins.
  std::size_t next_focus = 0;
  for (;;) {
    const bool press_first = !raw_.empty() && earlier(raw_.front().serial, before) &&
                             (next_focus == focus_changes.size() ||
                              !earlier(focus_changes[next_focus].serial, raw_.front().serial));
    if (press_first) {
      const RawPress press = raw_.front();
      raw_.pop_front();
      on_press(press);
    } else if (next_focus < focus_changes.size()) {
      on_focus_change(focus_changes[next_focus++]);
    } else {
      break;
    }
  }
  commit_pending();
}

}  // namespace vumo::platform::x11
