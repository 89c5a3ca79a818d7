// Whether another client holds the keyboard in an active grab: a screen
// locker, a password prompt, a remote-desktop window that captures the keys,
// an open menu (a core or an XInput 2 grab of the core keyboard), or a
// passive grab that a held key activated. While one does, every key event,
// also one sent through XTest, goes to that client instead of the focused
// window, and a synchronous grab may hold every key event back.
//
//   vumo::platform::x11::KeyboardGrabProbe probe(display);
//   if (probe.grabbed_elsewhere()) ... send nothing
//
// The probe asks the server to grab the keyboard for a window of its own
// that is never mapped. The server answers "already grabbed" when another
// client holds a grab, and otherwise refuses for the unmapped window, before
// it would take the keyboard: nothing is grabbed, no window sees a focus
// change, no key event moves. Every other connection counts as another
// client, this process's own keyboard listener's too.
//
// Each call is one round trip on the caller's connection. Thread safety: as
// the connection's.
#pragma once

#include <X11/Xlib.h>

namespace vumo::platform::x11 {

class KeyboardGrabProbe {
 public:
  explicit KeyboardGrabProbe(Display* display);
  ~KeyboardGrabProbe();
  KeyboardGrabProbe(const KeyboardGrabProbe&) = delete;
  KeyboardGrabProbe& operator=(const KeyboardGrabProbe&) = delete;

  // True while another client holds the keyboard grabbed.
  bool grabbed_elsewhere();

  // True while another client holds the keyboard grabbed, or the pointer
  // with no button held: such a pointer grab may freeze the keyboard (its
  // keyboard mode synchronous), and key events then wait in the server,
  // which says so only to a window that can be grabbed; this probe's never
  // can. A pointer grab while a button is held (the press's own, a drag)
  // leaves the keyboard free.
  bool events_held_back();

  // `grabbed_elsewhere`, whether another client holds the pointer grabbed
  // with no button held (`events_held_back`'s second half), and the focus
  // window (None where no window has it), asked back to back in one round
  // trip (a pointer grab also asks where its buttons are, a second one);
  // `serial` is the keyboard grab's request: every event the server sent
  // before it is in the queue once this returns.
  struct Look {
    bool grabbed = false;
    bool pointer_holds_keys = false;
    ::Window focus = None;
    int revert = RevertToNone;  // where the focus falls back should its window go
    unsigned long serial = 0;
  };
  Look look_with_focus();

 private:
  Display* display_;
  Window window_ = None;
};

// Whether a mouse button is down now.
bool pointer_button_down(Display* display);

}  // namespace vumo::platform::x11
