// The user's keyboard on a private display (see x_display.h) as a layout
// switcher and the lock keys leave it: layouts loaded with setxkbmap, a
// group locked, Caps Lock and Num Lock on or off.
//
//   vumo::testing::UserKeyboard ru_active{"us,ru, Russian active", "us,ru", 1};
//   ASSERT_TRUE(vumo::testing::set_keyboard(display, ru_active));
//   ... type ...
//   EXPECT_EQ(vumo::testing::keyboard_state(display), ru_active.state(display));
//   vumo::testing::set_keyboard(display, {});  // back to us, no lock
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vumo::testing {

struct KeyboardState {
  int group = 0;
  unsigned locked_mods = 0;
  bool operator==(const KeyboardState&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const KeyboardState& s) {
    return out << "group " << s.group << ", locked modifiers 0x" << std::hex << s.locked_mods << std::dec;
  }
};

struct UserKeyboard {
  std::string name = "us";
  std::string layouts = "us";  // setxkbmap's -layout
  int group = 0;               // the group locked, from 0
  bool caps_lock = false;
  bool num_lock = false;

  KeyboardState state(Display* display) const {
    unsigned mods = caps_lock ? LockMask : 0;
    if (num_lock) mods |= XkbKeysymToModifiers(display, XK_Num_Lock);
    return {group, mods};
  }
};

inline KeyboardState keyboard_state(Display* display) {
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  return {state.locked_group, state.locked_mods};
}

// How many groups the server's keymap has.
inline int keyboard_groups(Display* display) {
  XkbDescPtr desc = XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd);
  if (!desc) return 0;
  int groups = 0;
  for (int k = desc->min_key_code; k <= desc->max_key_code; ++k)
    groups = std::max(groups, static_cast<int>(XkbKeyNumGroups(desc, k)));
  XkbFreeKeyboard(desc, 0, True);
  return groups;
}

// The whole core keymap: equal before and after, no key was left bound.
inline std::vector<KeySym> core_keymap(Display* display) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(syms, syms + static_cast<std::size_t>(per) * (max - min + 1));
  XFree(syms);
  return out;
}

// Loads the layouts and locks the group and the locks; true once the
// server shows them (within a time limit).
inline bool set_keyboard(Display* display, const UserKeyboard& keyboard) {
  const std::string command = "setxkbmap -layout " + keyboard.layouts;
  if (std::system(command.c_str()) != 0) return false;
  int layouts = 1;
  for (char c : keyboard.layouts) layouts += c == ',';
  const KeyboardState want = keyboard.state(display);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (keyboard_groups(display) == layouts) {
      XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(keyboard.group));
      const unsigned lockable = LockMask | XkbKeysymToModifiers(display, XK_Num_Lock);
      XkbLockModifiers(display, XkbUseCoreKbd, lockable, want.locked_mods);
      XSync(display, False);
      if (keyboard_state(display) == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vumo::testing
