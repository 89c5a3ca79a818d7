#include "platform/input/x11_key_gate.h"

#include <X11/Xatom.h>

#include <algorithm>

namespace vumo::platform::x11 {

namespace {

// How a stopped text's rest begins, by the cause of its stop.
enum class Rest {
  AtStop,        // at the event the stop names
  UnreadIfGone,  // there, or where the window went, at the first it had not shown it read
};

struct Cause {
  StopCause cause;
  std::string_view message;
  bool pauses;  // the text goes on once the user's keys are up
  Rest rest;
};

// Every stop of a text, in one table.
constexpr Cause kCauses[] = {
    {StopCause::Stopped, "typing was stopped", false, Rest::AtStop},
    {StopCause::FocusMoved, "the window being typed into lost the keyboard focus", false, Rest::UnreadIfGone},
    {StopCause::WindowClosed, "the window being typed into went away", false, Rest::UnreadIfGone},
    {StopCause::Click, "a click gave another window the keyboard focus", false, Rest::UnreadIfGone},
    {StopCause::KeysHeld, "keys of the keyboard stayed held down while the text was typed", true, Rest::AtStop},
    {StopCause::KeyPressed, "a key was pressed while the text was typed", false, Rest::AtStop},
    {StopCause::KeyboardGrabbed, "another program held the keyboard grabbed while the text was typed", false,
     Rest::AtStop},
    {StopCause::LayoutChanged, "the keyboard layout changed while the text was typed", false, Rest::AtStop},
    {StopCause::NoAnswer, "the window did not show that it had read the keys typed so far", false,
     Rest::UnreadIfGone},
    {StopCause::SpareKeysRunOut,
     "the text needs more spare keys than are free for a window that cannot show it read them", false, Rest::AtStop},
    {StopCause::GrabTookKeys, "another program's grab of the keyboard took keys of the text", true, Rest::AtStop},
};

const Cause* find(StopCause cause) {
  for (const Cause& c : kCauses)
    if (c.cause == cause) return &c;
  return nullptr;
}

}  // namespace

std::string_view KeyGate::message(StopCause cause) {
  const Cause* c = find(cause);
  return c ? c->message : "typing failed";
}

bool KeyGate::pauses(StopCause cause) {
  const Cause* c = find(cause);
  return c && c->pauses;
}

KeyGate::Stop KeyGate::settle(Stop stop, const Window& window) {
  const Cause* c = find(stop.cause);
  if (!c || c->rest != Rest::UnreadIfGone || !window.gone || !window.gone()) return stop;
  return Stop{StopCause::WindowClosed, std::min(stop.from, window.read)};
}

KeyGate::Verdict KeyGate::judge(const Look& l) {
  Verdict v;
  v.took = l.took;
  // The key sent since the last look, which only this one can vouch for.
  const std::size_t unvouched = l.at > 0 ? l.at - 1 : 0;
  const auto after = [&](std::optional<unsigned long> serial) { return serial ? l.after(*serial) : l.at; };
  const auto stop = [&](StopCause cause, std::size_t from) {
    // After the last key, only keys of the text that went astray count.
    if (!l.after_last || from < l.at) v.stop = Stop{cause, from};
    return v;
  };
  if (l.stop_asked) return stop(StopCause::Stopped, l.at);
  if (l.layout_changed) return stop(StopCause::LayoutChanged, *l.layout_changed);
  // The rest would go to another window (it closed, or the user moved
  // on); a key no event places counts as not delivered.
  if (!l.focused) return stop(l.clicked_away ? StopCause::Click : StopCause::FocusMoved, l.left ? after(l.left) : unvouched);
  // A click may have moved the caret or opened a menu that takes keys
  // without a grab; so may a key of the user's (F10, Alt).
  if (l.click) return stop(StopCause::Click, after(l.click));
  if (l.key && l.key_not_modifier) return stop(StopCause::KeyPressed, after(l.key));
  if (l.key || l.key_grabbed) {
    // Back from a pause: a modifier that began no shortcut was the user's
    // own press into the window.
    if (l.resumed && l.key && !l.key_grabbed) return stop(StopCause::KeyPressed, after(l.key));
    // A shortcut's key, or a modifier that may begin one: a pause.
    if (!l.resumed) return stop(StopCause::KeysHeld, std::min(after(l.grab), after(l.key)));
    v.keys_were_a_shortcuts = true;
  }
  v.resume_judged = true;
  if (l.keys_down) return stop(StopCause::KeysHeld, l.at);
  if (l.grab) v.took = std::min(v.took.value_or(l.at), after(l.grab));
  if (l.grabbed && !l.grab && !v.took) v.took = unvouched;
  // A grab that began after the last key took none of the text.
  if (!l.held_back || (l.after_last && (!v.took || *v.took >= l.at))) {
    v.grab_over = true;
    if (v.took && *v.took < l.at) return stop(StopCause::GrabTookKeys, *v.took);
    return v;
  }
  if (l.grab_outlasted) return stop(StopCause::KeyboardGrabbed, v.took.value_or(l.at));
  v.wait = true;
  return v;
}

FocusFallback::FocusFallback(Display* display) : display_(display) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = PropertyChangeMask;
  stamp_window_ = XCreateWindow(display_, DefaultRootWindow(display_), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                CWOverrideRedirect | CWEventMask, &attributes);
  // Asked for here, so that a stamp goes out with no round trip.
  stamp_atom_ = XInternAtom(display_, "_VUMO_TIME_STAMP", False);
  // Xlib hands out the connection's next resource id only after a request
  // has gone through: a caller's own XAllocID right after this would fail.
  XSync(display_, False);
}

void FocusFallback::close() {
  restore();
  if (stamp_window_ != None) XDestroyWindow(display_, stamp_window_);
  stamp_window_ = None;
}

void FocusFallback::send_stamp() {
  XChangeProperty(display_, stamp_window_, stamp_atom_, XA_STRING, 8, PropModeAppend, nullptr, 0);
}

bool FocusFallback::stamp() {
  if (stamp_window_ == None || tries_ >= kTries) return false;
  send_stamp();
  return true;
}

std::optional<Time> FocusFallback::newest_stamp() {
  // A stamp a look left (`forget_stamp` not reached) is older: the newest
  // counts.
  std::optional<Time> newest;
  XEvent stamp;
  while (XCheckTypedWindowEvent(display_, stamp_window_, PropertyNotify, &stamp)) newest = stamp.xproperty.time;
  return newest;
}

void FocusFallback::forget_stamp() { (void)newest_stamp(); }

bool FocusFallback::hold(::Window focus, int revert, bool stamped) {
  if (focus == None || focus == PointerRoot || revert == RevertToNone || tries_ >= kTries) {
    if (stamped) forget_stamp();
    return false;
  }
  ++tries_;
  if (stamp_window_ == None) return false;
  // A stamp of the server's time, and the focus as it is after it, in one
  // round trip (the look's, or one of its own): a request dated just
  // before the stamp takes effect only where nobody has set the focus
  // since.
  ::Window current = focus;
  int current_revert = revert;
  if (!stamped) {
    send_stamp();
    XGetInputFocus(display_, &current, &current_revert);
  }
  const std::optional<Time> time = newest_stamp();
  if (!time || *time == 0) return false;
  if (current != focus || current_revert != revert) return false;
  set_at_ = *time - 1;
  XSetInputFocus(display_, focus, RevertToNone, set_at_);
  if (held_ != focus) {
    held_ = focus;
    revert_ = revert;
  }
  return true;
}

void FocusFallback::restore() {
  tries_ = 0;
  if (held_ == None) return;
  const ::Window held = std::exchange(held_, None);
  ::Window current = None;
  int current_revert = RevertToNone;
  XGetInputFocus(display_, &current, &current_revert);
  if (current == held && current_revert == RevertToNone) {
    XSetInputFocus(display_, held, revert_, set_at_);
  } else if (current == None) {
    // It went with the focus: where the server would have given it then.
    if (revert_ == RevertToPointerRoot) {
      XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, set_at_);
    } else if (revert_ == RevertToParent) {
      // (Its parent went with it, or is a window manager's frame, which
      // gives the focus on.)
      XSetInputFocus(display_, DefaultRootWindow(display_), RevertToNone, set_at_);
    }
  }
  XFlush(display_);
}

}  // namespace vumo::platform::x11
