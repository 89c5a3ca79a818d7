/*
 * Translates X11 keysyms and mouse button numbers to the hotkey model's keys and modifier bits,
 * and keys back to keysyms and button numbers. Letters, digits, function keys and keypad digits
 * are converted by arithmetic on contiguous keysym ranges; the remaining keys come from one
 * constant list. The reverse table is built from those same ranges and that list, so a change to a
 * range has to be made in both directions. Modifiers have a list of their own, apart from the
 * keys.
 */
#include "pello-keys/x11_keymap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <vector>

namespace vumo::pello_keys::x11 {
namespace {

struct KeysymName {
  KeySymbol keysym;
  Key key;
};

// Keysyms outside the regular ranges (letters, digits, function keys, keypad
// digits), in the order of preference for each key.
constexpr KeysymName kKeysyms[] = {
    {XF86XK_AudioPlay, Key::PlayPause},
    {XF86XK_AudioPause, Key::PlayPause},
    {XF86XK_AudioStop, Key::Stop},
    {XF86XK_AudioPrev, Key::PrevTrack},
    {XF86XK_AudioNext, Key::NextTrack},
    {XK_space, Key::Space},
    {XK_Return, Key::Return},
    {XK_Tab, Key::Tab},
    {XK_ISO_Left_Tab, Key::Tab},
    {XK_Escape, Key::Escape},
    {XK_BackSpace, Key::Delete},
    {XK_Delete, Key::ForwardDelete},
    {XK_Insert, Key::Insert},
    {XK_Pause, Key::Pause},
    {XK_Break, Key::Pause},
    {XK_Home, Key::Home},
    {XK_End, Key::End},
    {XK_Prior, Key::PageUp},
    {XK_Next, Key::PageDown},
    {XK_Left, Key::Left},
    {XK_Right, Key::Right},
    {XK_Up, Key::Up},
    {XK_Down, Key::Down},
    {XK_minus, Key::Minus},
    {XK_equal, Key::Equal},
    {XK_bracketleft, Key::LeftBracket},
    {XK_bracketright, Key::RightBracket},
    {XK_backslash, Key::Backslash},
    {XK_semicolon, Key::Semicolon},
    {XK_apostrophe, Key::Quote},
    {XK_comma, Key::Comma},
    {XK_period, Key::Period},
    {XK_slash, Key::Slash},
    {XK_grave, Key::Grave},
    {XK_section, Key::Section},
    {XK_yen, Key::Yen},
    {XK_Eisu_toggle, Key::Eisu},
    {XK_Hiragana_Katakana, Key::Kana},
    {XK_Katakana, Key::Kana},
    // The keypad: with Num Lock off its keys' first level is the navigation
    // keysym, so both name the same key.
    {XK_KP_Insert, Key::Keypad0},
    {XK_KP_End, Key::Keypad1},
    {XK_KP_Down, Key::Keypad2},
    {XK_KP_Next, Key::Keypad3},
    {XK_KP_Left, Key::Keypad4},
    {XK_KP_Begin, Key::Keypad5},
    {XK_KP_Right, Key::Keypad6},
    {XK_KP_Home, Key::Keypad7},
    {XK_KP_Up, Key::Keypad8},
    {XK_KP_Prior, Key::Keypad9},
    {XK_KP_Decimal, Key::KeypadDecimal},
    {XK_KP_Delete, Key::KeypadDecimal},
    {XK_KP_Multiply, Key::KeypadMultiply},
    {XK_KP_Add, Key::KeypadPlus},
    {XK_Clear, Key::KeypadClear},
    {XK_KP_Divide, Key::KeypadDivide},
    {XK_KP_Enter, Key::KeypadEnter},
    {XK_KP_Subtract, Key::KeypadMinus},
    {XK_KP_Equal, Key::KeypadEquals},
    {XK_KP_Separator, Key::KeypadComma},
    {XK_Caps_Lock, Key::CapsLock},
    {XK_Scroll_Lock, Key::ScrollLock},
    {XK_Num_Lock, Key::NumLock},
    {XK_Print, Key::PrintScreen},
    {XK_Sys_Req, Key::PrintScreen},
    {XK_Menu, Key::ContextMenu},
};

struct ModifierKeysym {
  KeySymbol keysym;
  std::uint32_t bit;
};

// Several keysyms may share one bit: Alt_R, Meta_R and ISO_Level3_Shift all give OPT_RIGHT, so a
// bit does not lead back to a single keysym.
constexpr ModifierKeysym kModifierKeysyms[] = {
    {XK_Control_L, Modifiers::CTRL_LEFT},  {XK_Control_R, Modifiers::CTRL_RIGHT},
    {XK_Shift_L, Modifiers::SHIFT_LEFT},   {XK_Shift_R, Modifiers::SHIFT_RIGHT},
    {XK_Alt_L, Modifiers::OPT_LEFT},       {XK_Alt_R, Modifiers::OPT_RIGHT},
    {XK_Meta_L, Modifiers::OPT_LEFT},      {XK_Meta_R, Modifiers::OPT_RIGHT},
    {XK_ISO_Level3_Shift, Modifiers::OPT_RIGHT},  // AltGr
    {XK_Super_L, Modifiers::CMD_LEFT},     {XK_Super_R, Modifiers::CMD_RIGHT},
};

using KeysymsByKey = std::array<std::vector<KeySymbol>, KEY_COUNT>;

const KeysymsByKey& keysyms_by_key() {
  // Built on the first call; C++ makes the initialization of a local static thread-safe, and the
  // table is constant afterwards, so concurrent readers need no lock.
  static const KeysymsByKey table = [] {
    KeysymsByKey t;
    auto add = [&](Key key, KeySymbol keysym) { t[static_cast<int>(key)].push_back(keysym); };
    // The bases 0, 26, 40 and 96 are the numeric values of the first key of each run in Key, and
    // key_from_keysym repeats them. Renumbering Key means changing both places. The ranges go in
    // before the list, so Keypad5 holds XK_KP_5 first and XK_KP_Begin second.
    for (int i = 0; i < 26; ++i) add(static_cast<Key>(i), XK_a + i);
    for (int i = 0; i < 10; ++i) add(static_cast<Key>(26 + i), XK_0 + i);
    for (int i = 0; i < 24; ++i) add(static_cast<Key>(40 + i), XK_F1 + i);
    for (int i = 0; i < 10; ++i) add(static_cast<Key>(96 + i), XK_KP_0 + i);
    for (const auto& k : kKeysyms) add(k.key, k.keysym);
    return t;
  }();
  return table;
}

}  // namespace

std::optional<Key> key_from_keysym(KeySymbol keysym) {
  // The offset within the range is the key's number: XK_c - XK_a = 2, the third letter.
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<Key>(keysym - XK_a);
  // Level one of a letter key is its small letter, but a layout may put the
  // capital first; both name the letter.
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<Key>(keysym - XK_A);
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<Key>(26 + (keysym - XK_0));
  // XK_F5 is 4 past XK_F1, which gives key 44.
  if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<Key>(40 + (keysym - XK_F1));
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return static_cast<Key>(96 + (keysym - XK_KP_0));
  // Reached only by keysyms outside the ranges above; a linear scan is enough for a list this
  // short.
  for (const auto& k : kKeysyms)
    if (k.keysym == keysym) return k.key;
  return std::nullopt;
}

// The span points into the static table, so it stays valid after the call. The key indexes the
// array unchecked and must be below KEY_COUNT. A key that nothing was added for yields an empty
// span.
std::span<const KeySymbol> keysyms_of(Key key) { return keysyms_by_key()[static_cast<int>(key)]; }

// Looks only at the modifier list. Lock keys such as XK_Caps_Lock are not in it: they are ordinary
// keys here and give no bit.
std::optional<std::uint32_t> modifier_from_keysym(KeySymbol keysym) {
  for (const auto& m : kModifierKeysyms)
    if (m.keysym == keysym) return m.bit;
  return std::nullopt;
}

std::optional<Key> key_from_button(unsigned button) {
  switch (button) {
    case 1: return Key::MouseLeft;
    case 2: return Key::MouseMiddle;
    case 3: return Key::MouseRight;
    case 8: return Key::MouseX1;
    case 9: return Key::MouseX2;
    default: return std::nullopt;
  }
}

// The inverse of key_from_button; a button added to one switch needs its pair in the other.
// Keyboard keys give nullopt.
std::optional<unsigned> button_of(Key key) {
  switch (key) {
    case Key::MouseLeft: return 1;
    case Key::MouseMiddle: return 2;
    case Key::MouseRight: return 3;
    case Key::MouseX1: return 8;
    case Key::MouseX2: return 9;
    default: return std::nullopt;
  }
}

}  // namespace vumo::pello_keys::x11
