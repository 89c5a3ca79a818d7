// A typed text's keys: whether the next one may go out now, into which
// window, and, where it may not, where the text's rest begins and what the
// user is told.
//
// The keyboard gathers what the look before each key found (the focus,
// other programs' grabs, what the text watch read, a changed layout) and
// asks `KeyGate::judge`; every wait of a text (for a spare key, for the
// window to read, for keys to come up, for a grab) ends in
// that look. A stop is settled in one place (`KeyGate::settle`), by the
// table of causes there: its words, whether the text only pauses, and how
// its rest begins.
//
//   KeyGate::Look look{...};             // what the look found before event i
//   const KeyGate::Verdict verdict = KeyGate::judge(look);
//   if (verdict.stop) ... KeyGate::settle(*verdict.stop, window) ...
//
//   FocusFallback fallback(display);
//   fallback.hold(focus, revert);        // the text's window has the focus
//   ... the text's keys ...
//   fallback.restore();                  // the text is over
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/input/keyboard.h"

namespace vumo::platform::x11 {

using StopCause = KeyboardSimulator::StopCause;

class KeyGate {
 public:
  // A key that may not go: why, and the first event the window may not
  // have got.
  struct Stop {
    StopCause cause;
    std::size_t from;
  };

  // What a look before event `at` (or after the last one, `at` the
  // batch's size) found. Events are placed by the serials of what was
  // seen (`after`: the first event whose key went out after an event of
  // that serial; `at` when none did).
  struct Look {
    std::size_t at = 0;
    bool first = false;      // the batch's first look: keys held already count
    bool after_last = false;  // the look after the last key: it only vouches for those before
    bool stop_asked = false;  // the user cancelled, or the application ends
    std::optional<std::size_t> layout_changed;  // the first event read under a changed layout
    bool focused = false;                       // the text's window has the focus
    std::optional<unsigned long> left;          // the focus left the window (or a click moved it), at this serial
    bool clicked_away = false;                  // ... a click gave it to another window
    std::optional<unsigned long> click;         // a mouse button pressed
    std::optional<unsigned long> key;           // a key of the user's reached the window
    bool key_not_modifier = false;
    bool key_grabbed = false;  // a press of the user's went to a grab (a shortcut's)
    bool resumed = false;      // back from a pause, before this look has judged it
    bool keys_down = false;    // `first`: a key of the user's is down
    std::optional<unsigned long> grab;  // another program's grab began
    std::optional<std::size_t> took;    // a grab may have taken keys from this event on (earlier looks)
    bool grabbed = false;               // another program holds the keyboard grabbed now
    bool held_back = false;             // a grab holds the keys now (keyboard, or pointer freezing it)
    bool grab_outlasted = false;        // ... for longer than a text waits for one
    std::function<std::size_t(unsigned long)> after;
  };

  // What a look decides for event `at`.
  struct Verdict {
    std::optional<Stop> stop;  // none: the key may go (or, with `wait`, not yet)
    bool wait = false;         // a grab holds the keys: look again in a moment
    // What the look has dealt with, not to count again at the next one:
    bool keys_were_a_shortcuts = false;  // the keys seen (a pause's) began a shortcut
    bool resume_judged = false;          // a text back from a pause was judged
    bool grab_over = false;              // the grab seen has ended, and what it took is known
    std::optional<std::size_t> took;     // the first event a grab may have taken, so far
  };
  static Verdict judge(const Look& look);

  // The window typed into, as a stop finds it.
  struct Window {
    std::function<bool()> gone;  // it went (closed, or its program ended); asked only where it matters
    std::size_t read = 0;        // events it surely read (none where it cannot be asked)
  };
  // Where the rest begins once the text stopped for `stop`: a window that
  // went before reading its keys lost those it had not shown it read.
  static Stop settle(Stop stop, const Window& window);

  // The words of the error a text stopped for `cause` fails with.
  static std::string_view message(StopCause cause);
  // Whether the text only pauses there, and goes on from `from` once the
  // user's keys are up (`BatchHooks::into`).
  static bool pauses(StopCause cause);
};

// While a text is typed, the window it goes into has the focus with no
// window to fall back on: were it to close (or its program end) between
// the look before a key and the key, the server would give the focus to
// its parent or to the pointer's window, which would get that key (with no
// window manager, the window under the pointer). With the focus reverting
// to none, that key goes nowhere, and the next look finds no window
// focused. The focus is set so only where nobody has set it since this
// connection last saw it there (the time of that request is just before a
// stamp taken before that look), and its fallback comes back at the text's
// end on the same terms; where the window went meanwhile, the focus goes
// where it would have gone then, unless another program (a window manager)
// has given it to a window since.
class FocusFallback {
 public:
  explicit FocusFallback(Display* display);
  // `close` first, while the connection is open.
  ~FocusFallback() = default;
  FocusFallback(const FocusFallback&) = delete;
  FocusFallback& operator=(const FocusFallback&) = delete;

  // Asks the server for a stamp of its time, to go with the next round
  // trip (a look at the focus): `hold` after that look needs none of its
  // own. False where no hold is to be tried.
  bool stamp();
  // `focus`, which the text's window holds now, falls back on `revert`
  // (as the look's answer gave them; `stamped`: a look that came after
  // `stamp`): from now on it falls back on none. True where it was set so
  // (a few tries a text).
  bool hold(::Window focus, int revert, bool stamped = false);
  // The look after `stamp` did not hold: its stamp goes.
  void forget_stamp();
  // The text is over: the window held falls back as it did, or, where it
  // went, the focus goes where it would have fallen back.
  void restore();
  // Restores, and lets go of what it holds on the connection, before it closes.
  void close();

 private:
  void send_stamp();
  // The time of the newest stamp come, taking every one there is.
  std::optional<Time> newest_stamp();

  Display* display_;
  ::Window stamp_window_ = None;  // of this connection, never mapped: its property changes tell the time
  Atom stamp_atom_ = None;        // the property changed there
  ::Window held_ = None;
  int revert_ = RevertToNone;
  Time set_at_ = CurrentTime;
  int tries_ = 0;  // since the last `restore`
  static constexpr int kTries = 3;
};

}  // namespace vumo::platform::x11
