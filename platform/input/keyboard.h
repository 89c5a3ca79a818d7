// Synthetic keyboard input: key presses and typed characters sent to the
// application that has the keyboard focus.
//
//   auto keyboard = vumo::platform::open_x11_keyboard();          // or FakeKeyboard
//   std::vector<KeyEvent> batch = {KeyEvent::key(Key::Control, KeyDirection::Press)};
//   auto sent = (*keyboard)->send(batch);                          // error text on failure
//
// Keys are named, not layout positions: each implementation finds the key
// that produces the named symbol. A character event types one Unicode
// character whatever the keyboard layout offers.
//
// Thread safety: one `KeyboardSimulator` is used by one thread at a time
// (the application keeps it behind a mutex), except `focused_window` and
// `stop_sending`, which any thread may call meanwhile. `send` blocks until
// the server has taken every event of the batch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumo {
class EchoLedger;
}

namespace vumo::platform {

enum class Key { Control, Shift, Return, Meta, V, Insert, Tab };
enum class KeyDirection { Press, Release, Click };

// "Control", "Shift", "Return", "Meta", "V", "Insert", "Tab".
std::string_view key_name(Key key);

struct KeyEvent {
  enum class Kind { Key, Character };
  Kind kind = Kind::Key;
  Key key = Key::Control;
  KeyDirection direction = KeyDirection::Click;
  char32_t character = 0;  // for Kind::Character: one Unicode scalar, typed as a click

  static KeyEvent key_event(Key k, KeyDirection d) { return {Kind::Key, k, d, 0}; }
  static KeyEvent character_event(char32_t c) { return {Kind::Character, Key::Control, KeyDirection::Click, c}; }
  bool operator==(const KeyEvent&) const = default;
};

class KeyboardSimulator {
 public:
  virtual ~KeyboardSimulator() = default;

  // Sends the events in order, as one batch. Stops at the first event that
  // cannot be sent and returns its error; events before it were sent.
  std::expected<void, std::string> send(std::span<const KeyEvent> events) { return send_batch(events, {}); }

  // What a text waits for in the middle: another program's grab to end, or
  // a window to read keys typed before (a busy window to show it read the
  // keys typed so far; a window without the ping to be given the time to
  // read an earlier text through the spare keys this one needs).
  enum class Wait { Grab, Window };

  // What a caller follows and decides while a batch goes out.
  struct BatchHooks {
    // Called with the index of each event just before that event goes
    // out: the keys noted in the echo ledger from then on are that event's.
    std::function<void(std::size_t)> before_each;
    // Looked at before each event and, while the batch waits for the
    // window, every few milliseconds: once it holds (the user cancelled),
    // the batch stops with "typing was stopped", the event it stopped at
    // unsent (`unread_from` tells where the window's text ends).
    std::function<bool()> stopped;
    // For a text: the window it goes into (as `focused_window` gave it
    // when the text began), for a batch that continues a text after a
    // wait. None: the window focused at the batch's start.
    std::optional<std::uint64_t> into;
    // Called as a text begins to wait for another program's grab or for a
    // spare key kept for an earlier text, and once a wait for the window
    // has lasted `kTellWindowWaitAfter`: the
    // user may be told what the text waits for. Each at most once a batch.
    std::function<void(Wait)> waiting = {};
    // Called later, on the keyboard's own thread, when spare keys the batch
    // typed into a window that cannot show it read them (no ping) are let
    // go at the end of their keep time while its program is not seen to
    // have read them (busy, blocked, or on another machine): the window may
    // lack characters of the text. At most once for each time the keys run
    // out; never while a batch is being sent on the caller's thread.
    std::function<void()> unread = {};
  };
  static constexpr std::chrono::milliseconds kTellWindowWaitAfter{400};
  virtual std::expected<void, std::string> send_batch(std::span<const KeyEvent> events, const BatchHooks& hooks) = 0;

  // `send` with `BatchHooks::before_each`.
  std::expected<void, std::string> send_tracked(std::span<const KeyEvent> events,
                                                const std::function<void(std::size_t)>& before_each) {
    return send_batch(events, BatchHooks{before_each, {}, {}});
  }

  // One key event.
  std::expected<void, std::string> key(Key k, KeyDirection d) {
    const KeyEvent e = KeyEvent::key_event(k, d);
    return send(std::span<const KeyEvent>(&e, 1));
  }

  // Whether some key of the keyboard is down now (the user's or one sent
  // here). While a key is held, another program's grab may be taking every
  // key event, and a held modifier mixes with the events sent here.
  virtual std::expected<bool, std::string> any_key_down() = 0;

  // Brackets a look at the keys (`any_key_down`, `keyboard_grabbed_elsewhere`)
  // and the chord sent right after it, until `let_others_in`: what the chord
  // needs (its layout, a spare key bound for it, the record of that key) is
  // made ready first, so that nothing is waited for between the look and
  // the chord's keys. Other programs are not held back: a process stopped
  // or starved there must not stop the whole display. Does nothing where
  // nothing needs readying.
  virtual void keep_others_out() {}
  virtual void let_others_in() {}

  // Lets go of every key that is down on the device synthetic keys go
  // through but up on the core keyboard, and returns their names: another
  // device's release let go of it there (this application killed while it
  // held one for the user, who let go since; a script's `xdotool
  // --clearmodifiers` putting back the Ctrl the user then let go of), so
  // nobody holds it, and every program's synthetic press of it changes
  // nothing: their shortcuts would reach windows without it. A key the core
  // keyboard shows down is someone's (a keyboard's, or a program's that
  // pressed it through XTest, running or ended) and stays. Called at start,
  // before anything is sent. Does nothing where there is no such device.
  virtual std::vector<std::string> let_go_of_keys_left_down() { return {}; }

  // The window that receives key events now, as a number that stays the
  // same while that window keeps the focus; none when no window has it.
  // Answers at once, also while another thread sends (a text typed into a
  // window that takes its time).
  virtual std::optional<std::uint64_t> focused_window() = 0;

  // Whether another program holds the keyboard grabbed now (a screen
  // locker, a password prompt, a remote-desktop window that captures the
  // keys, an open menu; also this process's own key listener while one of
  // its grabs is active): every key sent now would go to that program, not
  // to the focused window. False where it cannot be told.
  virtual bool keyboard_grabbed_elsewhere() { return false; }

  // Why the last batch stopped before its end.
  enum class StopCause {
    NotStopped,       // it did not stop, or failed otherwise
    Stopped,          // `BatchHooks::stopped` held, or `stop_sending`
    FocusMoved,       // another top-level window has the focus
    WindowClosed,     // the window went (closed, or its program ended)
    Click,            // a mouse button was pressed
    KeysHeld,         // a key of the user's is down, or a shortcut's grab took keys: a pause
    KeyPressed,       // the user pressed a key (or another program one through XTest)
    KeyboardGrabbed,  // another program held the keyboard grabbed
    LayoutChanged,    // the layout, its group or the locks changed
    NoAnswer,         // the window did not show it read the keys
    SpareKeysRunOut,  // the text needs more spare keys than a window without the ping leaves free
    GrabTookKeys,     // a grab that has ended took keys of the text, from `unread_from`: a pause
  };
  virtual StopCause stop_cause() const { return StopCause::NotStopped; }

  // After a batch that failed because the window it typed into went away:
  // its first event that the window may not have read (it may have gone
  // with keys sent before the failed event still unread). None otherwise:
  // the events before the failed one reached the window.
  virtual std::optional<std::size_t> unread_from() const { return std::nullopt; }

  // The text whose batch paused (`KeysHeld`, `GrabTookKeys`) goes on no
  // more: what the user does is no longer followed for it.
  virtual void end_text() {}

  // Makes the batch being sent, and every later one, stop at once with an
  // error (the application's end): at its next event, or in a wait for
  // the focused window. May be called from any thread.
  virtual void stop_sending() {}
};

// XTest on a connection of its own to `display_name` (null: $DISPLAY).
// The layout is read at each `send`: a character is typed with the key and
// level that give it in the group the user has active, with the modifiers
// that level needs held (Shift, AltGr) and Caps Lock and Num Lock left as
// they are and taken into account; any other character is typed by binding
// a spare keycode (one no key of the layout uses) to it for the moment. A
// named key is the key that gives it in the active group, else the one that
// has it in another group (Ctrl with the V of a Latin group pastes whichever
// group is active), else a spare key bound to it. A spare keycode pressed
// in a batch is bound again, or let go at the end of the `send`, only once
// the focused window's client has shown that it handled its presses (it
// answers a ping sent after them while no grab holds the keys back): a
// client translates a press with the keymap it holds when it handles it.
// A window that can show it gets a text at its own pace, each key once it
// has read the one before: a busy one (a blocking save) is waited for while
// it keeps the focus and exists, up to `answer_limit`. A window that cannot
// show it (no ping) gets the text as fast as it takes it, through the spare
// keys free at its start (before its first key it waits for keys kept for
// another such window to be let go); each stays bound for it, past the
// batch and the keyboard's end (it may read them late), while it exists
// (not another window given its id since), for `spare_keep_limit` after
// its last press, and is let go then, or within a second of the window
// going, also while no text is typed: a window that reads a key later
// than that is taken to have lost it, as a hung one would, rather than
// every later text losing the key, and, unless its program (one of this
// machine) is seen then to have read every event, the batch is told
// (`BatchHooks::unread`). One that goes while its text is typed may have
// read none of it (`unread_from` then names the first event). A text that needs a spare
// key kept for another window, or for an earlier text into a window
// without the ping, waits until it is let go (`BatchHooks::waiting` is
// told `Wait::Window`); one that needs
// more spare keys than that stops with an error, and so does one whose
// window does not answer in time when a spare key is needed again, and a
// typed text under which the layout, the group or the locks change, or a
// keymap is loaded that undoes the spare keys' bindings (the same layout
// loaded again), before a key goes out on what it changed (`unread_from`
// then names the first event the window read under the new ones; for a
// window without the ping, which may read a key sent before the notice only
// after it, the first of the text's events whose key the change undid). The
// group and the locks stay as they were. Nothing waits with a key down.
// Every key event is noted in `own_keys` (when given) before it is sent, so
// that the process's keyboard listeners can tell it from the user's. The
// simulator leaves the server's keys as it found them, apart from what
// others press or release meanwhile, and lets go only of its own presses.
// A key the core keyboard shows down (a keyboard's, or a program's that
// pressed it through XTest, whether or not it still runs) is not pressed,
// and not released. A key pressed here is left down while someone else
// holds it too (`leave_down`): one of the user's keyboards, as the server
// says at the batch's start, or another program that pressed it through
// XTest after this press and that nobody let go of since, as the keyboard
// listener has read (`held_by_others_since`) while the server still shows
// the key down on the XTest device; that program's end changes nothing.
// Each event's presses and releases leave in one write. A key still down on
// the XTest device though the core keyboard has let go of it (another
// device's release did: left down for a user who let go unseen) is
// nobody's, and is let go there before it is pressed. When the simulator
// is destroyed it lets go of every key it pressed, and of every key it left
// down for the user's keyboard; a key left down for another program stays
// that program's.
//
// A batch with characters in it (a typed text) looks, right before each
// event's keys and with no wait between that look and the keys, at the
// focus and at other programs' grabs (one round trip), and at what came
// since the look before: the user's key and button presses (of every
// device, another program's XTest keys among them), the focus leaving the
// window, a grab that began. Each of those the server tells in its order
// with the keys sent, so the first key that went out after it is known; a
// key that no look can vouch for (the focus seen elsewhere, a grab held,
// with nothing that tells when it came) counts as not delivered. It stops
// with an error (`stop_cause` says which), the event that could not go out
// unsent and `unread_from` naming the first event the window may not have
// got (one that went out as the user pressed may be in both places): when
// another top-level window than the one that had the focus at its start
// has it (the window closed, or the user moved on; a move of the focus
// within the window changes nothing): the rest would go to another window;
// when the user pressed a key (`KeyPressed`) or a mouse button (`Click`):
// a key into a menu that takes keys without a grab (F10, Alt) runs its
// commands, a click may move the caret or open such a menu. A key that a
// grab took (a shortcut's, the application's own among them), a modifier
// pressed (it may begin one) and a key already down as the text begins
// (it would mix with the text: Alt turns letters into shortcuts) pause it,
// `StopCause::KeysHeld`: the caller waits for the keys to come up and goes
// on (`BatchHooks::into`), and the text goes on only when no key of the
// user's reached the window meanwhile (a modifier that began no shortcut
// did); `end_text` once the text is over. While another program holds the
// keyboard grabbed (a screen locker, a password prompt, an open menu, the
// application's own tray menu), every key would go to that program: it
// waits, and stops once `grab_limit` has passed; once the grab ends, a text
// it took keys of stops there (`GrabTookKeys`) for the caller to type
// again from that key. The server is never held across a reply: a grab
// that began and ended between a look and the key after it may take that
// key unseen, and a move of the focus there sends that key to the new
// window (the rest begins with it). Where the window closed, `unread_from`
// names the first event its client did not show it read. While a text is
// typed, the focus of its window falls back on no window: should the window
// close (or its program end) between a look and a key, that key goes
// nowhere, not to its parent or the window under the pointer, and the next
// look stops the text; the fallback it had comes back at the text's end
// (where the window went, the focus goes where it would have gone, unless
// another program, a window manager, has given it to a window since).
//
// `spare_record` (when not empty): a file in which the keyboard keeps the
// spare keys it has bound (see `x11::SpareRecord`); at its start it lets go
// of what a killed process recorded there that the server's keymap still
// holds as recorded, and nothing else, except keys kept for a window
// without the ping that is still there and whose time has not run out:
// those stay bound for the rest of it. At its end it lets go of every key
// but those, which the record names with their window and time.
//
// `key_record` (when not empty): a file in which the keyboard names, before
// a text's first key goes out, every key the text may press, and empties
// it once they are up again; at its start it lets go, on the XTest device,
// of each key named there that is still down there (a crash in the middle
// of a text), and of nothing else; a record of another display stays as it
// is.
struct X11KeyboardOptions {
  std::filesystem::path spare_record;
  std::filesystem::path key_record;
  // How long a window that can be asked whether it has read the keys is
  // waited for while it keeps the focus and exists: a busy program (a
  // blocking save, a large paste) gets its text whole, as a user would wait
  // for it; past this it counts as hung.
  std::chrono::milliseconds answer_limit{30000};
  // How long a text waits in the middle for another program's grab of the
  // keyboard (or of the pointer without a button held, which may freeze
  // the keys) to end; a wait for the window's answers that such a grab
  // holds back ends after as long, and the text stops at once.
  std::chrono::milliseconds grab_limit{1500};
  // How long a spare key typed into a window that cannot show it read its
  // keys (no ping) stays bound for it after its last press: long past the
  // moment any window that is not hung reads its keys, short enough that a
  // text that needs the key waits for it rather than stopping.
  std::chrono::milliseconds spare_keep_limit{10000};
  // What a text an earlier process typed into such a window tells, on the
  // keyboard's own thread, once for them all: that process ended while
  // keys of the text were kept for the window, and the window has not
  // read them by the end of their time (the texts went with that process).
  std::function<void()> unread_before_start;
};
std::expected<std::unique_ptr<KeyboardSimulator>, std::string> open_x11_keyboard(
    const char* display_name = nullptr, std::shared_ptr<EchoLedger> own_keys = nullptr,
    X11KeyboardOptions options = {});

}  // namespace vumo::platform
