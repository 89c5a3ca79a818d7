// The keyboard layout as the focused window reads key presses now, for the
// XTest keyboard: which key, with which modifiers held, makes a window read
// a given character or keysym in the group the user has active and with the
// locks (Caps Lock, Num Lock) the user has on; and spare keycodes bound to a
// keysym for the moment, for what no key of the active group gives.
//
//   auto layout = vumo::platform::x11::ActiveLayout::read(display);
//   if (auto place = layout->character(U'ж')) ... hold the keys of
//       place->mods (layout->modifier_key), click place->code, let them go
//   SparePool spares;  // kept across batches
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
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vumo::platform::x11 {

// A key and the real modifiers (a mask) to hold while it is pressed.
struct Placement {
  KeyCode code = 0;
  unsigned mods = 0;
};

// What a spare key gives at its two levels: a letter's two cases, or the
// same keysym twice for a character without case. NoSymbol: no spare
// wanted.
using SpareSymbols = std::pair<KeySym, KeySym>;

class ActiveLayout {
 public:
  // The server's keymap and its keyboard state now; null when the server
  // has no keyboard extension to read them from.
  static std::unique_ptr<ActiveLayout> read(Display* display);
  ~ActiveLayout();
  ActiveLayout(const ActiveLayout&) = delete;
  ActiveLayout& operator=(const ActiveLayout&) = delete;

  // The key, and the level modifiers (Shift, the third and fifth level
  // shifts) to hold, that make a window read the character `c`: in the
  // group active now, with the locked modifiers as they are (a client
  // converts a symbol to upper case while Caps Lock is on and the key's
  // type does not use it). Keypad keys, dead keys and ignored keys never
  // type a character. None when no key of the active group gives it.
  std::optional<Placement> character(char32_t c);

  // The level modifiers that make a window read `c` from key `code` (a
  // spare key just bound), as `character` finds them.
  std::optional<Placement> character_on(KeyCode code, char32_t c) const;

  // The key that gives `sym` with no modifier held in the active group,
  // else at the first level of another group (a window takes Ctrl with the
  // key that has v in a Latin group as Ctrl+V, whichever group is active).
  std::optional<KeyCode> key(KeySym sym) const;

  // The key whose press holds the real modifier `mask` (one bit).
  std::optional<KeyCode> modifier_key(unsigned mask) const;

  // Whether no group of the key `code` gives any symbol: a spare keycode.
  bool unused(KeyCode code) const;
  // The keysyms of the first group of `code`, if it has one group of two
  // levels: what a spare binding leaves.
  std::optional<SpareSymbols> spare_symbols(KeyCode code) const;
  // Keeps `code` out of `character` and `key` (a spare key bound for the
  // moment).
  void ignore(KeyCode code);

  // The group and the locked modifiers the layout was read with.
  int group() const { return group_; }
  unsigned locked_mods() const { return locked_mods_; }
  // Whether every key but those `skip` names gives the same symbols, with
  // the same types and modifiers, in both layouts.
  template <typename Skip>
  bool same_keys(const ActiveLayout& other, Skip skip) const {
    if (min_keycode() != other.min_keycode() || max_keycode() != other.max_keycode()) return false;
    for (int k = min_keycode(); k <= max_keycode(); ++k)
      if (!skip(static_cast<KeyCode>(k)) && !same_key(other, static_cast<KeyCode>(k))) return false;
    return true;
  }

  int min_keycode() const;
  int max_keycode() const;
  XkbDescPtr description() const { return desc_; }

 private:
  ActiveLayout(XkbDescPtr desc, int group, unsigned locked_mods);
  int group_of(KeyCode code) const;
  bool same_key(const ActiveLayout& other, KeyCode code) const;
  KeySym read_symbol(KeyCode code, int group, unsigned mods) const;
  void find_level_modifiers();
  void index_characters();

  XkbDescPtr desc_;
  int group_;             // the active (locked) group
  unsigned locked_mods_;  // Caps Lock, Num Lock, ...
  std::vector<std::pair<unsigned, KeyCode>> level_modifiers_;  // mask, key
  std::vector<unsigned> level_mod_sets_;                       // sets to try, fewest first
  std::bitset<256> ignored_;
  std::optional<std::unordered_map<char32_t, Placement>> characters_;
};

// Whether the client of the focused window has handled every event the
// server sent it before this call, and so translated every key press sent
// until then with the keymap of that moment: asked through the window
// manager's ping (_NET_WM_PING), which a client answers from its event
// loop, in turn with its other events.
// `wake`: a descriptor that becomes readable when the wait is to end at
// once (Interrupted); -1 for none.
enum class CaughtUp { Yes, NoAnswer, CannotAsk, Interrupted };
CaughtUp focused_client_caught_up(Display* display, std::chrono::milliseconds limit, int wake = -1);

// The spare keys this process has bound, kept in a small file so that a
// later start can let go of what a process killed in the middle of a text
// left bound: nothing else would ever let go of them, and each one bound
// is one spare keycode less for every later text. One file per user; it
// names the display its keys are on.
//
//   SpareRecord record(path, DisplayString(display));
//   record.take_back(display);  // at start: what a killed process left
//   record.write({{code, symbols}, ...});  // whenever the bindings change
class SpareRecord {
 public:
  using Entries = std::vector<std::pair<KeyCode, SpareSymbols>>;

  SpareRecord(std::filesystem::path path, std::string display_name);

  // Lets go of each recorded key of this display that still holds
  // exactly the two keysyms recorded (another program, or a keymap loaded
  // since, may have given it others: it is theirs now) and empties the
  // record. Returns how many keys it let go of. A record of another
  // display is left as it is.
  std::size_t take_back(Display* display);

  // Replaces the record with `entries` (a keycode may appear twice while
  // it is being bound again: its old and its new symbols); atomic, so a
  // kill in the middle leaves the old record or the new one. Writes nothing
  // when `entries` is what the record holds already.
  void write(Entries entries);

  // What the file holds for this display: none when it holds nothing
  // readable, or a record of another display.
  std::optional<Entries> read() const;

 private:
  std::filesystem::path path_;
  std::string display_name_;
  std::optional<Entries> written_;  // what this process last wrote
};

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
// key presses read with it. So a spare keycode is bound to another keysym,
// or let go, only once the focused client has answered a ping sent after
// the key's last press (it has handled that press) while no grab held the
// presses back in the server (`held_back`: a frozen keyboard queues them,
// and the client would answer before it sees them), or, for a client that
// cannot be asked (no _NET_WM_PING, or a window of this process), a time
// after it that grows with the presses it has yet to read
// (`kUnaskedGrace`, `kUnaskedPerPress`), within `kUnaskedBudget` over a
// batch. A client that does not answer within `kAnswerLimit` (a window
// that hangs), or that the budget runs out for, keeps the bindings; the
// batch goes on without binding them again (`key_for` fails when it
// needs one), and a later batch lets go of them.
class SparePool {
 public:
  // Takes stock of the bindings left from an earlier batch in the layout
  // just read: drops those a keymap loaded since has undone, and keeps
  // the others out of the layout's characters. Called before anything is
  // looked up in the layout.
  void take_stock(ActiveLayout& layout);
  // Starts a batch (after `take_stock`) whose events need the spare
  // symbols `needs` (one entry per event, NoSymbol for events that need
  // none): binds as many of them as keycodes are free, in one request for
  // each run of keycodes.
  void start_batch(Display* display, ActiveLayout& layout, std::span<const SpareSymbols> needs);
  // The keycode bound to `needs.front()` for the event about to be sent
  // (`needs`: the rest of the batch's needs). Rebinds keycodes once the
  // client has caught up with their earlier presses when all are taken.
  // `may_wait`: false while the server is grabbed (the client cannot
  // answer then).
  std::expected<KeyCode, std::string> key_for(Display* display, ActiveLayout& layout,
                                              std::span<const SpareSymbols> needs, bool may_wait);
  // Notes a press of `code` when it is one of the spare keys.
  void pressed(KeyCode code);
  // Lets go of every binding once the client has caught up with its
  // presses (within a time limit; when it does not answer, the bindings
  // stay until a later batch's end or `release_all`).
  void end_batch(Display* display, bool may_wait);
  // Lets go of every binding at once (the keyboard's end).
  void release_all(Display* display);

  // How many times the client has said it caught up (answered a ping) so
  // far: every key pressed before then reached it.
  std::uint64_t catch_ups() const { return catch_ups_; }

  // Whether the pool has bound key `code` at some time: a change of its
  // map is the pool's own.
  bool touched(KeyCode code) const { return touched_[code]; }

  // Keeps `record` up to date with the bindings from now on: each change
  // is written before it goes to the server, and again once it is there.
  void keep_record(SpareRecord* record) { record_ = record; }
  // Ends any wait for the client once `fd` is readable: the bindings then
  // stay until `release_all`, and `key_for` rebinds nothing in flight.
  void wake_on(int fd) { wake_ = fd; }
  // Gives a client that cannot be asked whether it has caught up
  // `grace`, and one that can `limit` to answer.
  void set_waits(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
    unasked_grace_ = grace;
    answer_limit_ = limit;
  }

  static constexpr std::chrono::milliseconds kUnaskedGrace{100};
  static constexpr std::chrono::milliseconds kUnaskedPerPress{25};
  static constexpr std::chrono::milliseconds kUnaskedBudget{15000};
  static constexpr std::chrono::milliseconds kAnswerLimit{2000};

  // Notes a key press of any key: the client has one more to read.
  void key_pressed() { ++presses_unread_; }
  // Tells whether another client's grab holds the keyboard now (its key
  // events may wait in the server); none: nothing is held back.
  void held_back_by(std::function<bool()> held_back) { held_back_ = std::move(held_back); }
  // Waits until the focused client has read every key pressed so far, as
  // the pool's own waits do; Yes marks every binding read. `pace_unasked`:
  // a client that cannot be asked is given its time (else CannotAsk).
  CaughtUp wait_for_client(Display* display, bool pace_unasked = true);

 private:
  struct Binding {
    SpareSymbols symbols;
    bool in_flight = false;  // pressed since the client last caught up
  };
  void bind_upcoming(Display* display, ActiveLayout& layout, std::span<const SpareSymbols> needs);
  bool catch_up(Display* display);
  void caught_up_now() {
    ++catch_ups_;
    presses_unread_ = 0;
    for (auto& [code, binding] : bound_) binding.in_flight = false;
  }
  std::optional<KeyCode> find(const SpareSymbols& symbols) const;

  void record(const SpareRecord::Entries& extra = {});

  std::map<KeyCode, Binding> bound_;
  std::bitset<256> touched_;
  SpareRecord* record_ = nullptr;
  int wake_ = -1;
  bool interrupted_ = false;
  std::uint64_t catch_ups_ = 0;
  std::uint64_t presses_unread_ = 0;  // since the client last caught up
  std::chrono::milliseconds unasked_spent_{0};  // in this batch
  std::function<bool()> held_back_;
  std::chrono::milliseconds unasked_grace_ = kUnaskedGrace;
  std::chrono::milliseconds answer_limit_ = kAnswerLimit;
};

}  // namespace vumo::platform::x11
