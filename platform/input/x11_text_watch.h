// What the user and other programs do while a text is typed key by key,
// read from the events the server sends the typing connection itself.
//
// Every event the server sends a connection carries the serial of that
// connection's last request the server had carried out when the event
// happened. So a key of the text whose press went out in a request with a
// greater serial came after the event: after a click or a key of the user's,
// into another client's grab, or to another window once the focus left the
// one typed into. That holds whatever the time between the server's event
// and the moment this connection reads it.
//
//   TextWatch watch(display);
//   watch.start(focus, xtest_device, grabbed);
//   ... watch.own_press(code); XTestFakeKeyEvent(...) ...
//   const unsigned long before = NextRequest(display);
//   XSync(display, False);          // any round trip
//   watch.read(before);             // the events the server sent before that round trip
//   if (watch.seen().click) ...     // the keys pressed in requests after *click went after it
//   watch.stop();
//   watch.close();                  // before XCloseDisplay
//
// Watched: the raw key and button presses of every device (the input
// extension's raw events on the root window, which come also while another
// client holds a grab, and also for other clients' XTest keys), the focus
// changes of the windows followed, and another client's grab of the
// keyboard (which moves the focus away from the window for as long as it is
// held, in the "grab" mode). A press of a key is the user's when it is
// not one of this connection's own XTest presses (`own_press`, matched in
// the order they went out); the keys of other XTest clients count as the
// user's. A press that a grab took (it began one, as a global shortcut's key
// does, or one was held already) never reached the window.
//
// Thread safety: as the connection's. The events it reads stay with it: the
// other readers of the connection leave focus changes and the input
// extension's events in the queue, and the raw presses are taken as Xlib
// reads them (the watch stands in for the input extension's converter of
// that connection until `close`).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xproto.h>  // xEvent

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vumo::platform::x11 {

class TextWatch {
 public:
  explicit TextWatch(Display* display);
  // `close` first, while the connection is open.
  ~TextWatch();
  TextWatch(const TextWatch&) = delete;
  TextWatch& operator=(const TextWatch&) = delete;

  // What was seen since `start`, each as the serial of its first event (see
  // above).
  struct Seen {
    // A press of a key no grab took: the user's, and the window got it.
    std::optional<unsigned long> key;
    bool key_not_modifier = false;  // one of those keys is not a modifier
    bool key_grabbed = false;       // a press of the user's went to a grab (a shortcut's)
    std::optional<unsigned long> click;      // a mouse button was pressed (not the wheel)
    std::optional<unsigned long> focus_out;  // the focus left a window followed (`forget_focus_out`)
    std::optional<unsigned long> grab;       // another client's grab of the keyboard began
  };

  // Begins to follow the text typed into `focus`: nothing seen yet.
  // `xtest_device`: the XTest keyboard device this connection's keys come
  // from (-1: none known, every press counts as the user's). `grabbed`:
  // whether another client holds the keyboard now.
  void start(::Window focus, int xtest_device, bool grabbed);
  // Follows the focus window `focus` too (the focus moved within the
  // window typed into).
  void follow_also(::Window focus);
  // Stops following; the events not read yet are dropped.
  void stop();
  // Stops for good, before the connection closes.
  void close();
  bool active() const { return !windows_.empty(); }

  // This connection presses `keycode` through XTest next.
  void own_press(unsigned keycode);

  // Reads the queued events the server sent before it carried out request
  // `before` (of this connection): after a reply to a request at `before`
  // or later, each is in the queue, and so is every event that came with
  // it. Nothing is waited for.
  void read(unsigned long before);

  const Seen& seen() const { return seen_; }
  // Whether another client holds the keyboard grabbed, as the events say.
  bool grab_active() const { return grab_active_; }
  // The focus move seen was looked at and stayed within the window.
  void forget_focus_out() { seen_.focus_out.reset(); }
  // The presses seen were a shortcut's, and the text goes on.
  void forget_keys() {
    seen_.key.reset();
    seen_.key_not_modifier = seen_.key_grabbed = false;
  }
  // The grab seen has ended, and what it took was looked at.
  void forget_grab() { seen_.grab.reset(); }

 private:
  // A raw press, as it came off the wire.
  struct RawPress {
    unsigned long serial;
    bool button;
    int detail;  // the keycode, or the button
    int source;  // the device
    bool repeat;
  };
  static Bool tap(Display* display, XGenericEventCookie* cookie, xEvent* wire);
  void on_press(const RawPress& press);
  void on_focus_change(const XFocusChangeEvent& focus);
  bool follows(::Window window) const;
  bool is_modifier(unsigned keycode);
  void commit_pending();

  std::deque<RawPress> raw_;  // read off the wire, not yet looked at

  Display* display_;
  int xi_opcode_ = -1;  // -1: no input extension 2.2, no raw events
  int xtest_device_ = -1;
  std::vector<::Window> windows_;
  std::deque<unsigned> own_presses_;  // sent, not yet read back
  Seen seen_;
  bool grab_active_ = false;
  // A press of the user's read last, until it is known whether it began a
  // grab (that comes at once, with the same serial).
  struct Pending {
    unsigned long serial;
    bool modifier;
  };
  std::optional<Pending> pending_;
};

}  // namespace vumo::platform::x11
