// The keyboard hook listener: one thread that observes every key press and
// release of the X display (and the mouse buttons a hotkey can name), keeps
// the modifier state, and sends each input as a `KeyEvent` over an unbounded
// channel to its owner.
//
// The X11 implementation records the server's device events with the RECORD
// extension, so it sees input whatever window has the focus and whether or
// not some client grabs it. A listener given a `HookFilter` also swallows the
// filter's hotkeys: each one is grabbed on the root window (passively, for
// every combination of the Num Lock and Caps Lock states), so the press goes
// to the listener instead of the focused application; every other key
// passes untouched. A hotkey the filter marks as decided per press is
// grabbed synchronously while the decisions are armed: at its press the
// server holds every key event back until the owner answers the press's
// `PressDecision` (take it, or hand it on to the focused window as if no
// grab had taken it); the listener answers itself, handing the press on,
// for the keys this process injects, for a press whose hotkey is gone by
// the time it is read, when the owner drops the decision unanswered, when
// its time limit passes, and when it stops. The listener arms the
// decisions itself when its grab takes the press of a hotkey that arms
// them, and the owner disarms them once it has handled that hotkey's
// release: unarmed, a press decided per press is taken at once, or left to
// the focused window, so the keyboard waits for the owner only while a
// decision is due and never stays frozen for an owner that stopped. A
// press of a hotkey the listener grabs counts only when its grab took it:
// while another program holds the keyboard (a screen locker, a menu), the
// presses are that program's and give no event. A listener without a
// filter only observes. Keys the
// process injects itself, noted in the options' ledger, are not the user's
// and give no event; keys another program injects (XTest) are the user's,
// also those the server drops because the process's own keys hold them.
//
// Threads: `KeyboardListener` itself is used from one thread at a time; the
// hook thread is its own. `HookFilter` may be changed from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/channel.h"
#include "base/sync/echo_ledger.h"
#include "pello-keys/hotkey.h"

namespace vumo::pello_keys {

// The owner's answer for a press that a synchronous grab holds: the X
// server delivers no key event to anyone until it is taken (it stays the
// owner's, with the key's release) or handed on (the server delivers it
// again, to the focused window, as if no grab had been there). The first
// answer holds, whoever gives it: the listener hands the press on itself
// once its time limit passes, and a decision destroyed without an answer
// (every event that carried it was dropped) hands it on. Any thread.
class PressDecision {
 public:
  // The answer as the listener's hook thread waits for it.
  class Outcome {
   public:
    explicit Outcome(std::function<void()> on_answer) : on_answer_(std::move(on_answer)) {}
    // Gives `take` as the answer unless one was given; returns the answer
    // that holds (true: taken).
    bool settle(bool take);
    std::optional<bool> answer() const;

   private:
    mutable std::mutex mutex_;
    std::optional<bool> taken_;
    std::function<void()> on_answer_;  // wakes the hook thread
  };

  explicit PressDecision(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}
  ~PressDecision() { outcome_->settle(false); }
  PressDecision(const PressDecision&) = delete;
  PressDecision& operator=(const PressDecision&) = delete;

  // Each gives its answer unless one was given, and returns whether the
  // press ends taken.
  bool take() { return outcome_->settle(true); }
  bool hand_on() { return outcome_->settle(false); }

 private:
  std::shared_ptr<Outcome> outcome_;
};

struct KeyEvent {
  Modifiers modifiers;                            // the modifier state after this event
  std::optional<Key> key;                         // absent for a modifier change
  bool is_key_down = false;                       // a press (also a repeat) or a release
  std::optional<std::uint32_t> changed_modifier;  // the one bit that changed, for a modifier change
  std::uint32_t time = 0;                         // the X server's time of the event, in ms (wraps)
  // No input: a reading of the server's clock (`read_clock_until`) at
  // `time`; every input the server stamped before it came ahead of it.
  bool clock_mark = false;
  // A clock mark's reading, numbered from 1 in the order they were sent
  // (`present_reader`).
  std::uint64_t reading = 0;
  // A press of a key grabbed to be decided per press: the server holds the
  // keyboard until this is answered (unanswered copies of the event hand it
  // on when the last one goes). Set on every press of such a key, also
  // those no grab held (another modifier state), where the answer does
  // nothing.
  std::shared_ptr<PressDecision> decision = nullptr;
  // The press of a hotkey that arms the decisions, which armed them (the
  // decided keys are grabbed for it before the event is sent): the owner
  // disarms them by this value (`HookFilter::disarm`). 0: none.
  std::uint64_t arming = 0;
  // The same input, whenever it happened.
  friend bool operator==(const KeyEvent& a, const KeyEvent& b) {
    return a.modifiers == b.modifiers && a.key == b.key && a.is_key_down == b.is_key_down &&
           a.changed_modifier == b.changed_modifier && a.clock_mark == b.clock_mark;
  }
};

// What the presses of a filter entry's hotkey do besides being swallowed.
enum class PressRole {
  Plain,
  // While the decisions are armed, each press waits for the owner's
  // `PressDecision` (keys only: a mouse button's press is always taken).
  DecidedPerPress,
  // A press the listener's grab took arms the decisions.
  ArmsDecisions,
};

// What the keys decided per press do while the decisions are not armed.
enum class Unarmed {
  Taken,          // swallowed at once, as any hotkey's
  LeftToWindow,   // not grabbed: the focused window gets them
};

// The set of (modifiers, key) pairs a listener swallows. The hotkey manager
// writes it; the listener's hook thread applies each change (grabbing and
// releasing keys) and reports which change it has applied.
class HookFilter {
 public:
  using Entry = std::pair<Modifiers, std::optional<Key>>;
  using Generation = std::uint64_t;
  // Names one arming of the decisions (from 1).
  using Arming = std::uint64_t;

  // Adds a pair unless it is there; returns the generation that holds it.
  // A pair decided per press added while the decided keys are left to the
  // window makes them taken again: a new binding is meant to work.
  Generation add(Entry entry, PressRole role = PressRole::Plain);
  // Removes a pair; returns the generation without it.
  Generation remove(const Entry& entry);

  // Whether some pair has this key (absent equals absent) and modifiers
  // that `modifiers_match` the state.
  bool matches(Modifiers state, std::optional<Key> key) const;
  // The same for the pairs that arm the decisions.
  bool arms(Modifiers state, std::optional<Key> key) const;

  // Ends the arming `arming` (a newer one stays): the decided keys are
  // then handled as `next` says. Any thread.
  void disarm(Arming arming, Unarmed next);

  // Waits until the listener has applied `generation`, the listener has
  // ended, or `deadline` passes. True when applied.
  bool wait_applied(Generation generation, std::chrono::steady_clock::time_point deadline) const;

  // Whether the X server refused a grab of the pair when it was last
  // applied: another program holds the combination, so the listener cannot
  // keep it from that program.
  bool refused(const Entry& entry) const;

  // --- for the listener's hook thread ---
  struct Snapshot {
    std::vector<Entry> entries;
    std::vector<Entry> decided_per_press;  // of `entries`
    // How the decided pairs are grabbed: none (left to the window),
    // asynchronously (taken) or synchronously (armed).
    bool decisions_armed = false;
    Unarmed unarmed = Unarmed::Taken;
    Generation generation = 0;
  };
  Snapshot snapshot() const;
  Generation generation() const;
  // Arms the decisions; returns the arming's name.
  Arming arm();
  // `refused`: the applied pairs whose grab the server refused.
  void mark_applied(Generation generation, std::vector<Entry> refused = {});
  // Called (with no lock of the caller held) after every change.
  void set_on_change(std::function<void()> on_change);
  // The applying listener is gone: waiters stop waiting.
  void detach();

 private:
  Generation changed();  // under the mutex

  mutable std::mutex mutex_;
  mutable std::condition_variable applied_changed_;
  std::vector<Entry> entries_;
  std::vector<Entry> decided_;
  std::vector<Entry> arming_;
  Arming armed_ = 0;   // the arming in force; 0: none
  Arming last_arming_ = 0;
  Unarmed unarmed_ = Unarmed::Taken;
  Generation generation_ = 0;
  Generation applied_ = 0;
  std::vector<Entry> refused_;
  bool attached_ = false;
  std::function<void()> on_change_;
};

struct ListenerOptions {
  // The X display to open; empty means the DISPLAY environment variable.
  std::string display = {};
  // The keys this process injects (by keycode): the listener passes over
  // them as if they never came, so a paste chord sent while the user holds
  // a hotkey neither releases nor presses it.
  std::shared_ptr<EchoLedger> own_keys = nullptr;
  // How long the server may hold the keyboard for the owner's decision on
  // a press (see `PressDecision`) before the listener hands it on; it runs
  // in this process, so it bounds a slow owner, not a stopped one (the
  // disarmed decisions do that).
  std::chrono::milliseconds decision_limit{1000};
};

class KeyboardListener {
 public:
  // Opens the display, enables recording and starts the hook thread. Fails
  // with a `Platform` error (and no thread left behind) when the display
  // cannot be opened or lacks the RECORD extension, so the caller can choose
  // another keyboard implementation.
  static std::expected<KeyboardListener, HotkeyError> start(std::shared_ptr<HookFilter> filter,
                                                             ListenerOptions options = {});

  KeyboardListener(KeyboardListener&&) noexcept;
  KeyboardListener& operator=(KeyboardListener&&) noexcept;
  ~KeyboardListener();  // stops

  // The next queued event, or nothing when none is queued or the hook thread
  // has ended. Never blocks.
  std::optional<KeyEvent> try_recv();

  // The receiving end, for an owner that waits with a deadline; it reports
  // disconnection once the hook thread has ended and the queue is drained.
  Receiver<KeyEvent>& events();

  // Asks the hook thread to read the server's clock until it stands at
  // `server_time` (ms, wraps) or later: it reads it at once and again when
  // that time should have come, each reading queued as a clock mark. So an
  // owner learns when every input up to `server_time` has been queued,
  // however late it reads. A later request that asks for less changes
  // nothing. The function may be called from any thread, also after the
  // listener was moved or stopped (it then does nothing).
  std::function<void(std::uint32_t server_time)> clock_reader();

  // Asks the hook thread for a reading of the server's clock sent after the
  // call, and returns that reading's number: once its clock mark (or one
  // numbered higher) comes, every input the server had when the function
  // was called has come ahead of it. None once the hook thread has ended
  // (no reading comes any more). Any thread, also after the listener was
  // moved or stopped.
  std::function<std::optional<std::uint64_t>()> present_reader();

  // Ends the hook thread (releasing its grabs) and joins it.
  void stop();

 private:
  struct Impl;
  explicit KeyboardListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::pello_keys
