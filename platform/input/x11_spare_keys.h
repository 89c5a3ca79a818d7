// The spare keys' lifetime, for the XTest keyboard: spare keycodes (ones
// no key of the layout uses) bound to a keysym for the moment, kept for the
// window that may still read them, let go, recorded for a later start,
// and taken back by it.
//
//   SparePool spares;  // kept across batches
//   spares.take_stock(display, *layout);
//   spares.start_batch(display, *layout, needs);       // needs: per event
//   auto code = spares.key_for(display, *layout, needs.subspan(i));
//   spares.end_batch(display, /*may_wait=*/true);
//
// Every call is a few requests on the caller's connection. Thread safety: as
// the connection's.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/input/x11_window_reading.h"
#include "platform/input/xkb_layout.h"

namespace vumo::platform::x11 {

// The spare keys this process has bound, kept in a small file so that a
// later start can let go of what a process killed in the middle of a text
// left bound: nothing else would ever let go of them, and each one bound
// is one spare keycode less for every later text. One file per user; it
// names the display its keys are on.
//
//   SpareRecord record(path, DisplayString(display));
//   record.take_back(display, keep);  // at start: what a killed process left
//   record.write({{code, symbols}, ...});  // whenever the bindings change
class SpareRecord {
 public:
  using Entries = std::vector<std::pair<KeyCode, SpareSymbols>>;
  // The window that may still read a binding and cannot show when it has
  // (no ping): the token marking it (see `mark_reader`), until when, in
  // wall-clock milliseconds since 1970, the binding is kept for it, and
  // whether the texts that pressed it are owed a tell should the window
  // not have read it by then (`SparePool::tell_with`): the process that
  // typed them may end first, and a later start gives it.
  struct Reader {
    ::Window window = None;
    long token = 0;
    std::int64_t until_ms = 0;
    bool owed = false;
    bool operator==(const Reader&) const = default;
  };
  using Readers = std::map<KeyCode, Reader>;
  // A binding left for such a window, for `left` more (none: its time has
  // run out, and the window is yet to be looked at for its tell), and
  // whether its texts are owed a tell.
  struct Kept {
    KeyCode code;
    SpareSymbols symbols;
    ::Window reader;
    long token;
    std::chrono::milliseconds left;
    bool owed = false;
  };

  SpareRecord(std::filesystem::path path, std::string display_name);

  // Lets go of each recorded key of this display that still holds
  // exactly the two keysyms recorded (another program, or a keymap loaded
  // since, may have given it others: it is theirs now), except one kept
  // for a window that is still the one recorded (the same id may belong to
  // another window now) and whose time has not run out, or whose process
  // is stopped: that one stays bound for what is left of its time (at most
  // `keep`: the clock may have been set back; `keep` for a stopped one),
  // given back in `kept`. So does one whose time has run out while its
  // texts are owed a tell, with no time left: whether the window has read
  // it decides whether they are told. The record then names only those.
  // Returns how many keys it let go of. A record of another display is
  // left as it is.
  std::size_t take_back(Display* display, std::chrono::milliseconds keep, std::vector<Kept>* kept = nullptr);

  // Replaces the record with `entries` (a keycode may appear twice while
  // it is being bound again: its old and its new symbols) and their
  // readers; atomic, so a kill in the middle leaves the old record or the
  // new one. Writes nothing when that is what the record holds already.
  void write(Entries entries, Readers readers = {});

  // What the file holds for this display: none when it holds nothing
  // readable, or a record of another display.
  std::optional<Entries> read() const;
  std::optional<std::pair<Entries, Readers>> read_all() const;

 private:
  std::filesystem::path path_;
  std::string display_name_;
  std::optional<std::pair<Entries, Readers>> written_;  // what this process last wrote
};

// The process of the client whose window `window` is (or the nearest window
// above it that names one: a toolkit's top-level), where it runs on this
// machine: its _NET_WM_PID, with WM_CLIENT_MACHINE this host's name. None
// for a window of another machine's client, or one that names neither.
std::optional<int> local_process(Display* display, ::Window window);
// Whether process `pid` is stopped (SIGSTOP, a debugger, a job stopped in
// its terminal): it reads nothing until it goes on.
bool process_stopped(int pid);
// Whether process `pid`, a client of the display named `display_name` on
// this machine, is seen to have handled every event the server has sent it:
// its connections to the display hold no byte it has not read, and its main
// thread waits for more (in poll, select or epoll; a client reads its queue
// empty before it does). A client may read its keys off the connection and
// translate them only later, under the keymap of a notice it read with
// them: no unread bytes alone prove nothing. False where it cannot be seen
// (a connection over the network, a process that is not this user's) or
// does not hold (the program busy, or blocked on something else). Looks a
// few times within a fifth of a second: a client that reads normally may
// be just reading an event.
bool client_caught_up(int pid, std::string_view display_name);

// `client_caught_up` on a thread of its own, so that nobody waits for its
// looks (a fifth of a second at most) while holding what others wait for:
// asked for an answer, it starts a look where none has begun since
// `after`, and answers once one has.
class CaughtUpLooks {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CaughtUpLooks(std::string display_name);
  ~CaughtUpLooks();
  CaughtUpLooks(const CaughtUpLooks&) = delete;
  CaughtUpLooks& operator=(const CaughtUpLooks&) = delete;
  // What a look at process `pid` begun after `after` saw; none while no
  // such look has ended (one is asked for).
  std::optional<bool> answer(int pid, Clock::time_point after);
  // Forgets the answers about `pid` (a window no key is kept for).
  void forget(int pid);

 private:
  struct Look {
    bool caught_up;
    Clock::time_point began;
  };
  void run();

  const std::string display_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> asked_;      // the processes to look at, in turn
  std::map<int, Look> looks_;   // the last look at each
  bool stop_ = false;
  std::thread thread_;  // last: it uses the others
};

// Marks `window` as a reader of spare keys with a token of its own, in a
// property of the window, and returns the token. A window id X gives again
// once its window is gone names another window, which lacks the token.
long mark_reader(Display* display, ::Window window);
// Whether `window` exists and is the window `mark_reader` gave `token`.
bool is_reader(Display* display, ::Window window, long token);

// Spare keycodes (ones no key of the layout uses) bound to keysyms for the
// moment, through the keyboard extension: one group, which every active
// group selects, of the two-level type that uses Caps Lock (ALPHABETIC),
// holding a letter's two cases as a letter's key does (GTK applies Caps
// Lock to a key with the same letter on both levels), so neither the group
// nor the locks change what a window reads from them beyond what the level
// modifiers choose.
//
// A client translates a key press with the keymap it holds when it handles
// the press, and an Xlib client fetches the new keymap as soon as it reads
// the notice of a change from its socket, which may be before it handles
// key presses read with it. So a spare keycode pressed for a window (its
// reader) is bound to another keysym, or let go, only once that window's
// client has shown that it handled the key's last press (`catch_up_with`:
// the window answered a ping sent after it while no grab held the presses
// back), or once that window is gone. A client that cannot show it
// (`set_reader(..., false)`: no ping) never does: its keys stay bound for
// `keep_for` after their last press, while that window exists (the
// window, marked with `mark_reader`, not another one given its id since),
// past the batch and past the keyboard's end (the record names the window
// and the time: a later start keeps them for what is left of it). While
// the window's process is stopped (one of this machine, named by the
// window) the time does not run: it reads nothing meanwhile. A key
// kept that long is let go: a window reading a key later than that is
// taken to have lost it, as one that hung would, rather than every later
// text losing the spare key; unless its program is seen to have handled
// every event (`client_caught_up`), each text that pressed the key is told
// then (`tell_with`): the window may lack characters of it. That look runs
// on a thread of its own (`CaughtUpLooks`): until it answers, the key stays
// bound, as kept, and nobody waits for the look itself. A batch for
// such a window binds only keycodes nobody else may still read: before its
// first key it waits for keys kept for another window, or for an earlier
// text into the same one, until as many are free as it can use; when its
// text needs more than that, `key_for` fails and the typing stops. A text
// into a window that can show it read its keys waits for a key kept for
// another window until it is free.
// Bindings nobody may still read are let go at the end of each batch, and
// between batches once their time runs out (`let_go_of_unheld`).
class SparePool {
 public:
  // Takes stock of the bindings left from an earlier batch in the layout
  // just read: drops those a keymap loaded since has undone, frees those
  // whose reader has gone, and keeps the others out of the layout's
  // characters. Called before anything is looked up in the layout.
  void take_stock(Display* display, ActiveLayout& layout);
  // Starts a batch (after `take_stock`) whose events need the spare
  // symbols `needs` (one entry per event, NoSymbol for events that need
  // none): binds as many of them as keycodes are free, in one request for
  // each run of keycodes. For a reader that cannot show it read its keys,
  // first waits (`wait_with`) for keys kept for other windows, or for the
  // same window by an earlier text, until as many are free as the batch
  // can use, and binds them all at once.
  void start_batch(Display* display, ActiveLayout& layout, std::span<const SpareSymbols> needs);
  // The keycode bound to `needs.front()` for the event about to be sent
  // (`needs`: the rest of the batch's needs). Binds free keycodes, and,
  // once the client has shown it handled their presses, pressed ones, and
  // waits for keys kept for other windows to be let go (a reader that
  // cannot show it read its keys waits only before its first key).
  // `may_wait`: false between a chord's look at the keys and its keys.
  std::expected<KeyCode, std::string> key_for(Display* display, ActiveLayout& layout,
                                              std::span<const SpareSymbols> needs, bool may_wait);
  // Notes a press of `code` when it is one of the spare keys.
  void pressed(KeyCode code);
  // Lets go of every binding nobody may still read, once the batch's
  // client has shown it handled its presses (when `may_wait`); the others
  // stay (see above).
  void end_batch(Display* display, bool may_wait);
  // The keyboard's end: lets go of every binding but those a window that
  // cannot show it read them may still read, or whose texts are owed a
  // tell; those stay, recorded, for a later start to let go of and tell
  // (without a record, they go too: nothing else could ever let go of
  // them). A tell given now would go with the process unseen.
  void release_all(Display* display);
  // Between batches: lets go of the bindings kept for windows that cannot
  // show they read them whose time has run out or whose window has gone,
  // and of every other binding nobody may still read. Called at least every
  // `kLookEvery` while any binding is kept: a window whose process is
  // stopped is looked at that often.
  void let_go_of_unheld(Display* display);
  static constexpr std::chrono::milliseconds kLookEvery{1000};
  // The earliest time a binding kept for such a window runs out; none when
  // none is kept.
  std::optional<std::chrono::steady_clock::time_point> next_time_out() const;
  // Takes over bindings an earlier process left for `reader`, a window
  // that cannot show it read them and still exists (`SpareRecord::take_back`).
  // Those whose texts that process owed a tell tell `tell` instead, once
  // for them all, should the window not read them in time: the texts went
  // with that process.
  void adopt(const std::vector<SpareRecord::Kept>& kept, std::function<void()> tell = {});
  // How long a key pressed for a window that cannot show it read it stays
  // bound for it after its last press.
  void keep_for(std::chrono::milliseconds keep) { keep_ = keep; }
  std::chrono::milliseconds kept_for() const { return keep_; }
  // How `key_for` waits for a key kept for another window to be let go:
  // `wait(until)` returns true at `until`, false once the text is to stop
  // (the user cancelled, the focus moved). None: it does not wait.
  void wait_with(std::function<bool(std::chrono::steady_clock::time_point)> wait) { wait_ = std::move(wait); }

  // The keycodes bound now.
  std::vector<KeyCode> bound_keys() const;
  // Whether `layout` (read from the server) still holds every binding as
  // the pool made it: a keymap loaded since (the same layout again, a dumped
  // one put back) may have undone some, and their keys then give nothing.
  bool intact(const ActiveLayout& layout) const;

  // Whether the pool has bound key `code` at some time: a change of its
  // map is the pool's own.
  bool touched(KeyCode code) const { return touched_[code]; }

  // Keeps `record` up to date with the bindings from now on: each change
  // is written before it goes to the server, and again once it is there.
  void keep_record(SpareRecord* record) { record_ = record; }
  // While deferred (between a chord's look at the keys and its keys:
  // nothing may wait for the disk there), the record is written only once
  // the deferral ends. Only bindings
  // that go are left to it: a binding is made in that stretch only where
  // none was made ready before it.
  void defer_records(bool deferred);
  // How the pool learns that the client has handled every press sent so
  // far: `catch_up` waits for it and says Yes when it surely has.
  void catch_up_with(std::function<CaughtUp()> catch_up) { catch_up_ = std::move(catch_up); }
  // The window the batch's keys go to (None: no window), and whether its
  // client can show that it handled the presses.
  void set_reader(::Window reader, bool provable) {
    reader_ = reader;
    provable_ = provable;
  }
  bool provable() const { return provable_; }
  bool any_bound() const { return !bound_.empty(); }
  // What the batch's keys for a window that cannot show it read them tell
  // when they are let go while that window may not have read them yet
  // (none: nothing). Kept with each such key, once for each text.
  void tell_with(std::function<void()> tell);
  // The tells owed since the last call, each once: for the caller to run
  // outside the connection's lock.
  std::vector<std::function<void()>> take_tells();
  // A text begins with the next batch (the batches that continue it after
  // a pause do not call this): the keys kept for its window until now are
  // an earlier text's, which it may wait for.
  void begin_text() { text_began_ = std::chrono::steady_clock::now(); }


 private:
  using Clock = std::chrono::steady_clock;
  struct Binding {
    SpareSymbols symbols;
    bool in_flight = false;  // pressed since its reader's client last showed it caught up
    ::Window reader = None;  // the window whose client may still read its presses
    bool provable = true;    // whether that client can show it read them
    // Where it cannot: until when the binding is kept for it, and the
    // wall-clock time the record gives (a little later, so that not every
    // press is written).
    Clock::time_point kept_until{};
    std::int64_t recorded_until_ms = 0;
    // The tells of the texts that pressed it for that window (`tell_with`).
    std::vector<std::shared_ptr<const std::function<void()>>> tells = {};
  };
  // Whether the binding is kept for a window that cannot show it read it.
  static bool kept(const Binding& binding) { return !binding.provable && binding.reader != None; }
  // Whether a client may still read the binding's presses at `now`.
  static bool running(const Binding& binding, Clock::time_point now) {
    return kept(binding) ? now < binding.kept_until : binding.in_flight;
  }
  // Whether the binding may be neither bound again nor let go at `now`: a
  // client may still read it, or its time has run out and the look at its
  // window's program, which decides whether its texts are told, has yet to
  // answer (`settle_run_out`).
  static bool held(const Binding& binding, Clock::time_point now) {
    return running(binding, now) || (kept(binding) && !binding.tells.empty());
  }
  // Keeps the binding for the batch's reader, which cannot show it read
  // it, for `keep_` from now (marking the window first).
  void keep(Display* display, Binding& binding);
  // The earliest time a binding kept for another window than the batch's
  // (`earlier_texts`: or for the batch's window, last pressed before the
  // text began) runs out; none when there is no such binding.
  std::optional<Clock::time_point> kept_for_others(bool earlier_texts = false) const;
  // Frees the bindings whose reader has gone (a window kept for: or
  // another window has its id now), after `keep_for_stopped_readers`, and
  // then, when `settle`, those whose time has run out (`settle_run_out`);
  // true when there were any gone.
  bool forget_gone_readers(Display* display, bool settle = true);
  // Keeps the bindings kept for a window whose process is stopped for a
  // whole `keep_` from now: a stopped window reads nothing, so its time
  // runs only once it goes on again.
  void keep_for_stopped_readers(Display* display);
  // Frees the bindings kept for a window whose time has run out, owing
  // their texts' tells where the window's program is not seen to have
  // handled every event (`client_caught_up`, asked of `looks_`: one whose
  // look has not answered yet stays).
  void settle_run_out(Display* display);
  // Removes the marks of windows no binding is kept for any more.
  void unmark_readers(Display* display);
  // Lets go of the bindings `which` picks.
  template <typename Which>
  void release(Display* display, Which which);
  // The symbols of `needs` that `bind_upcoming` would bind now, first
  // needed first, as many as there are spare keycodes, and the keycodes
  // free for them.
  struct Upcoming {
    std::vector<SpareSymbols> wanted;
    std::vector<KeyCode> free;
  };
  Upcoming upcoming(const ActiveLayout& layout, std::span<const SpareSymbols> needs) const;
  void bind_upcoming(Display* display, ActiveLayout& layout, std::span<const SpareSymbols> needs);
  CaughtUp catch_up();
  std::optional<KeyCode> find(const SpareSymbols& symbols) const;

  void record(const SpareRecord::Entries& extra = {});

  std::map<KeyCode, Binding> bound_;
  std::bitset<256> touched_;
  SpareRecord* record_ = nullptr;
  bool deferred_ = false;
  bool record_owed_ = false;  // a write the deferral held back
  bool provable_ = false;
  ::Window reader_ = None;
  std::function<CaughtUp()> catch_up_;
  std::function<bool(Clock::time_point)> wait_;
  std::chrono::milliseconds keep_{10000};
  std::map<::Window, long> marks_;  // the windows marked as readers, with their tokens
  std::map<::Window, std::optional<int>> processes_;  // `local_process` of the marked windows
  std::unique_ptr<CaughtUpLooks> looks_;  // made once a look is needed
  bool pressed_in_batch_ = false;    // a key went out in the batch
  ::Window checked_reader_ = None;   // the reader whose mark the batch has looked at
  Clock::time_point text_began_{};   // `begin_text`
  std::shared_ptr<const std::function<void()>> tell_;     // `tell_with`
  std::vector<std::shared_ptr<const std::function<void()>>> owed_;  // tells to run (`take_tells`)
};

}  // namespace vumo::platform::x11
