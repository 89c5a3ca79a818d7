// The keyboard layout as the focused window reads key presses now, for the
// XTest keyboard: which key, with which modifiers held, makes a window read
// a given character or keysym in the group the user has active and with the
// locks (Caps Lock, Num Lock) the user has on. (Spare keycodes bound for
// what no key of the active group gives: x11_spare_keys.h.)
//
//   auto layout = vumo::platform::x11::ActiveLayout::read(display);
//   if (auto place = layout->character(U'ж')) ... hold the keys of
//       place->mods (layout->modifier_key), click place->code, let them go
//
// Every call is a few requests on the caller's connection. Thread safety: as
// the connection's.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <bitset>
#include <memory>
#include <optional>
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

}  // namespace vumo::platform::x11
