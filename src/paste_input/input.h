// The shared keyboard simulator and the keyboard operations that deliver a
// dictation: the three paste chords, the three submit keys and the typing of
// a whole text.
//
// The application creates one `InputSimulator` at start-up and installs the
// platform keyboard in it; every operation locks it for its whole run, so
// chords, submit keys and typed texts never interleave. Chords and submit
// keys are run on the main thread (`run_on_main_thread`), the paste thread
// waits for them; a text is typed on the paste thread itself, which may
// wait for a slow window meanwhile: the focused window is read without the
// lock (`InputSimulator::focused_window`), so nothing else waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync/clock.h"
#include "base/sync/echo_ledger.h"
#include "base/sync/main_thread.h"
#include "platform/input/keyboard.h"
#include "settings/settings_types.h"

namespace vumo::paste_input {

using InputResult = std::expected<void, std::string>;

class InputSimulator {
 public:
  // A locked simulator; the lock is held while this lives.
  class Locked {
   public:
    platform::KeyboardSimulator& keyboard() { return *keyboard_; }

   private:
    friend class InputSimulator;
    Locked(std::unique_lock<std::timed_mutex> lock, platform::KeyboardSimulator* k)
        : lock_(std::move(lock)), keyboard_(k) {}
    std::unique_lock<std::timed_mutex> lock_;
    platform::KeyboardSimulator* keyboard_;
  };

  // Installs the keyboard (once, at start-up).
  void install(std::unique_ptr<platform::KeyboardSimulator> keyboard);

  // Waits for the lock. Error "Input simulator state is not initialized"
  // when no keyboard was installed.
  std::expected<Locked, std::string> lock();
  // Takes the lock only when it is free; none when busy or not installed.
  std::optional<Locked> try_lock();

  // The window that has the keyboard focus, read at once, also while an
  // operation runs (`KeyboardSimulator::focused_window`); none when no
  // window has it or no keyboard is installed.
  std::optional<std::uint64_t> focused_window();

  // At exit: destroys the keyboard, which lets go of every key it pressed
  // or left down for the user and of every key it bound (nothing would let
  // go of them once the process is gone), once the operation that runs now
  // (a chord's hold) is through; a text being typed is stopped first
  // (`KeyboardSimulator::stop_sending`). Every operation after it fails as
  // without a keyboard. False when the simulator stayed locked for `limit`
  // (nothing is let go then).
  bool close(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<platform::KeyboardSimulator> installed();

  std::timed_mutex mutex_;  // held by each operation
  std::mutex keyboard_mutex_;  // guards `keyboard_` itself, held for a moment only
  std::shared_ptr<platform::KeyboardSimulator> keyboard_;
};

// How many times keys that a shortcut's grab took are sent again.
inline constexpr int kGrabbedKeysResends = 3;

// A paste chord, watched for a shortcut's grab taking it. A hand that
// presses the shortcut again between the look at the keys and the chord
// has the shortcut's grab take every key sent while it holds the shortcut;
// the keyboard listener that holds the grab says so
// (`EchoLedger::Cursor::take_grabbed`). Only the chord's own key counts
// (V, Insert): when its press went to the grab, the focused window never
// pasted and the chord is to go out again; when it reached the window, the
// window pasted, whatever the grab took afterwards (the chord's Ctrl
// release, say), and a second chord would paste the text twice. Without a
// ledger (`own_keys` null) no grab is ever seen.
//
// Thread safety: `mark` and `resend_due` are called by one thread at a
// time; `key_goes_out` may run on another (the chord's).
class GrabbedKeys {
 public:
  explicit GrabbedKeys(EchoLedger* own_keys) : own_keys_(own_keys) {}
  // A chord is about to go out: none of its keys counts until its own key.
  void mark() { key_.store(kNoKey); }
  // The chord's own key goes down next, its modifiers are down (called by
  // `send_paste_chord` inside the chord's batch).
  void key_goes_out() {
    if (own_keys_) key_.store(own_keys_->last_serial());
  }
  // True when a grab took the press of the chord's own key, at most
  // `kGrabbedKeysResends` times: the chord is to go out again once the
  // keyboard is at rest.
  bool resend_due() {
    const std::uint64_t key = key_.load();
    if (!own_keys_ || key == kNoKey || resent_ >= kGrabbedKeysResends) return false;
    // From the key on, the chord sends that key's press and then releases
    // only: the first of them a grab took is a press only when it is the
    // key's own.
    const auto first = own_keys_->first_grabbed_since(key);
    if (!first || !first->event.down) return false;
    ++resent_;
    return true;
  }

 private:
  static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
  EchoLedger* own_keys_;
  std::atomic<std::uint64_t> key_{kNoKey};
  int resent_ = 0;
};

// How long a chord's caller waits after it before anything follows it.
inline constexpr std::chrono::milliseconds kChordWait{100};

// Ctrl+V, Shift+Insert or Ctrl+Shift+V for the three clipboard methods, as
// one batch: the modifiers go down, the key is clicked and the modifiers go
// up at once, so that a key the user presses right after the chord reaches
// the window with only the modifiers the user holds (the window reads the
// modifiers of the chord's key from its own event). Then it waits
// `kChordWait` through `clock`. Whatever step fails, every modifier the chord
// pressed is released again before the error is returned. Other methods
// fail. `grabbed` (when given) is told when the chord's own key goes out;
// `sent` (when given) runs once the chord has gone out, before that wait.
InputResult send_paste_chord(platform::KeyboardSimulator& keyboard, settings::PasteMethod method, Clock& clock,
                             GrabbedKeys* grabbed = nullptr, const std::function<void()>& sent = {});

// Enter, Ctrl+Enter or Meta+Enter, as one batch without waits; modifiers are
// released on failure as for the chords.
InputResult send_auto_submit_key(platform::KeyboardSimulator& keyboard, settings::AutoSubmitKey key);

// The submit key, sent only while `into` (the window that had the focus
// when the text went out) still has the focus: a Return into another
// window could send a message or a form the user never meant to. True
// when it went out, false when the focus had moved (nothing is sent).
std::expected<bool, std::string> send_auto_submit_into(platform::KeyboardSimulator& keyboard,
                                                       settings::AutoSubmitKey key,
                                                       std::optional<std::uint64_t> into);

// How a delivery waits for the keyboard to rest before it sends keys. A key
// of the dictation's shortcut that is still held (the user let go of Ctrl
// first, or holds the shortcut again for the next dictation) keeps the
// shortcut's grab active, and every key sent would go to the grab, not to
// the focused window; a held modifier would also change a chord.
struct KeyRest {
  // Whether a dictation records now: its keys may be held on purpose, and
  // the wait has no limit meanwhile.
  std::function<bool()> recording = [] { return false; };
  // How long held keys are waited for while no dictation records.
  std::chrono::milliseconds limit{30000};
  // How often the keys are looked at.
  std::chrono::milliseconds check{25};
};

// Whether keys that had to wait before going out (behind an earlier text,
// for the user's keys, for another program's grab, or to go out again after
// a shortcut's grab took them) must stay back: another window has the
// keyboard focus now (`focused`) than the one that had it at the release of
// the dictation. The user dictated into that window and has moved on since
// (an Alt+Tab while the text waited): the text is not sent into the window
// they moved to. Nothing stays back when no window had the focus at the
// release.
bool focus_moved_since_release(std::optional<std::uint64_t> focused, std::optional<std::uint64_t> focus_at_release);

// Waits until no key of the keyboard is down (a keyboard that cannot tell
// counts as at rest). False when the keys stayed down past `rest.limit`, or
// when `cancelled` holds. `on_wait` runs once when the wait begins, then
// `each_look` at that look and every later one that finds a key down.
bool wait_until_keys_up(InputSimulator& simulator, Clock& clock, const KeyRest& rest,
                        const std::function<bool()>& cancelled = [] { return false; },
                        const std::function<void()>& on_wait = [] {},
                        const std::function<void()>& each_look = [] {});

// Types `text` in one batch: a tab is a click of Tab, a line end (a line
// feed, a carriage return, or both in that order) a click of Return, other
// control characters (C0, DEL) type nothing, every other character is typed
// as itself. A NUL sends nothing and
// fails with "Failed to send text directly: the text contained a null byte";
// every error reads "Failed to send text directly: " followed by the cause.
InputResult type_text(platform::KeyboardSimulator& keyboard, std::string_view text);

// Runs `operation` on the main thread and waits for its result. A task the
// main thread drops without running gives "Main thread dropped the input
// request".
InputResult run_on_main_thread(MainThread& main_thread, std::function<InputResult()> operation);

// The main-thread closures of the paste step: each locks the simulator, runs
// one operation and unlocks.
InputResult run_paste_chord(MainThread& main_thread, InputSimulator& simulator, settings::PasteMethod method,
                            Clock& clock, GrabbedKeys* grabbed = nullptr);
// What became of a chord sent only while the keyboard rests.
enum class ChordLook {
  Sent,
  KeysDown,          // a key was down: nothing was sent
  GrabbedElsewhere,  // another program holds the keyboard: nothing was sent
  Withdrawn,         // `withdrawn` held: nothing was sent
};

// As `run_paste_chord`, but only while no key of the keyboard is down and no
// other program holds the keyboard at the moment the chord would go out:
// the look at the keys before it ran on another thread, and a hand that
// came back since would turn the chord into another one (Ctrl+Shift+V) or
// have a grab take it. The look and the chord are bracketed
// (`KeyboardSimulator::keep_others_out`): the chord follows the look's
// answer at once, nothing waited for between them, and no other program is
// held back (a process stopped there must not stop the display).
// `withdrawn`, when given, is looked at there too: when it holds
// (the dictation was cancelled since the caller's look), nothing is sent
// either.
std::expected<ChordLook, std::string> run_paste_chord_while_keys_up(MainThread& main_thread, InputSimulator& simulator,
                                                                    settings::PasteMethod method, Clock& clock,
                                                                    GrabbedKeys* grabbed = nullptr,
                                                                    std::function<bool()> withdrawn = {});
// The submit key into `into` (`send_auto_submit_into`): false when another
// window has the focus, or when `withdrawn`, looked at on the main thread
// just before the key, holds (the dictation was cancelled since the
// caller's look), and nothing was sent.
std::expected<bool, std::string> run_auto_submit(MainThread& main_thread, InputSimulator& simulator,
                                                 settings::AutoSubmitKey key, std::optional<std::uint64_t> into,
                                                 std::function<bool()> withdrawn = {});

// The typing step, run on the calling thread (the paste thread): types
// `text` (`type_text`) and tells which window had the focus when it went
// out. No key goes out while a key of the user's is down, or after the
// user pressed a key or a button (the keyboard stops there, `StopCause`).
// Where the keyboard pauses (`StopCause::KeysHeld`: keys held, a
// shortcut's grab; `GrabTookKeys`: a grab that took keys has ended), the
// step waits for the keys to come up (`rest`, as before a paste chord) and
// goes on into the same window only, from the first event the window did
// not get. When a shortcut's grab took some of its keys, it waits for the
// keyboard to rest and types again from the first character the focused
// window did not get, at most `kGrabbedKeysResends` times; keys that stay
// held fail the typing (`StopCause::KeysHeld`). A failure tells what of the text the
// window did not get (`rest`: from the first character it did not read, as
// far as the keyboard can tell, else from the one that did not go out; the
// whole text when nothing did).
struct Typed {
  std::optional<std::uint64_t> focus;
};
struct TypingFailed {
  std::string message;
  std::string rest;
  bool cancelled = false;  // `cancelled` held: the user stopped it
  // What stopped it, as the keyboard tells (a shortcut's grab that kept
  // taking the keys: `KeysHeld`).
  platform::KeyboardSimulator::StopCause cause = platform::KeyboardSimulator::StopCause::NotStopped;
  // The text waited before its first key reached the window, and another
  // window than the one focused at the release has the focus since
  // (`focus_moved_since_release`): nothing went out.
  bool focus_left_release = false;
};
// `cancelled` (when given) is looked at before each typed event and during
// every wait for the window: once it holds, typing stops at once.
// `waiting` (when given) is told what the text waits for in the middle
// (`KeyboardSimulator::BatchHooks::waiting`). `focus_at_release`: the window
// that had the focus at the release of the dictation; a text that waits
// before its first key reached the window (for the keys, for another
// program's grab, for a spare key) goes out only into that one
// (`TypingFailed::focus_left_release`). `unread` (when given) is called
// later, on the keyboard's thread, should the window be one that may not
// have read every character of the text (`KeyboardSimulator::BatchHooks::unread`).
std::expected<Typed, TypingFailed> type_text_directly(
    InputSimulator& simulator, std::string_view text, Clock& clock, const KeyRest& rest, EchoLedger* own_keys,
    const std::function<bool()>& cancelled = {},
    const std::function<void(platform::KeyboardSimulator::Wait)>& waiting = {},
    std::optional<std::uint64_t> focus_at_release = std::nullopt, const std::function<void()>& unread = {});

}  // namespace vumo::paste_input
