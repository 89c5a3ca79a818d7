// The hotkey model of pello-keys: modifier flags, keys, hotkeys, the error
// type of the package, and the text form of a hotkey.
//
//   auto hotkey = vumo::pello_keys::parse_hotkey("ctrl+space");   // Ctrl with Space
//   vumo::pello_keys::format_hotkey(*hotkey);                      // "Ctrl+Space"
//
// Every value here is a plain, cheaply copied value; every function is pure
// and may be called from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::pello_keys {

// The id the hotkey manager hands out for one registration.
struct HotkeyId {
  std::uint32_t value = 0;
  friend auto operator<=>(const HotkeyId&, const HotkeyId&) = default;
};

// "HotkeyId(3)": the form error texts print.
std::string debug_string(HotkeyId id);

// A set of modifier keys. A family given by both of its side bits (the
// combined flags CMD, SHIFT, CTRL, OPT) means either key of that family.
struct Modifiers {
  std::uint32_t bits = 0;

  static constexpr std::uint32_t CMD_LEFT = 0x1;
  static constexpr std::uint32_t SHIFT_LEFT = 0x2;
  static constexpr std::uint32_t CTRL_LEFT = 0x4;
  static constexpr std::uint32_t OPT_LEFT = 0x8;
  static constexpr std::uint32_t FN = 0x10;
  static constexpr std::uint32_t CMD_RIGHT = 0x20;
  static constexpr std::uint32_t SHIFT_RIGHT = 0x40;
  static constexpr std::uint32_t CTRL_RIGHT = 0x80;
  static constexpr std::uint32_t OPT_RIGHT = 0x100;
  static constexpr std::uint32_t CMD = CMD_LEFT | CMD_RIGHT;
  static constexpr std::uint32_t SHIFT = SHIFT_LEFT | SHIFT_RIGHT;
  static constexpr std::uint32_t CTRL = CTRL_LEFT | CTRL_RIGHT;
  static constexpr std::uint32_t OPT = OPT_LEFT | OPT_RIGHT;

  constexpr bool empty() const { return bits == 0; }
  constexpr bool contains(std::uint32_t flags) const { return (bits & flags) == flags; }
  constexpr bool intersects(std::uint32_t flags) const { return (bits & flags) != 0; }
  friend constexpr bool operator==(const Modifiers&, const Modifiers&) = default;
};

// The keyboard keys and mouse buttons a hotkey can name; the codes are fixed.
enum class Key : std::uint8_t {
  A = 0, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Digit0 = 26, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  PlayPause = 36, Stop, PrevTrack, NextTrack,
  F1 = 40, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Space = 64, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause,
  Home, End, PageUp, PageDown, Left, Right, Up, Down,
  Minus = 80, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
  Grave = 90, Section, Yen, JisUnderscore, Eisu, Kana,
  Keypad0 = 96, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal = 106, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter,
  KeypadMinus, KeypadEquals, KeypadComma,
  CapsLock = 115, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
  MouseLeft = 121, MouseRight, MouseMiddle, MouseX1, MouseX2,
};

inline constexpr int KEY_COUNT = 126;

constexpr bool is_mouse_button(Key key) { return key >= Key::MouseLeft && key <= Key::MouseX2; }

// Modifier keys plus at most one main key.
struct Hotkey {
  Modifiers modifiers;
  std::optional<Key> key;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// The error type of the package. `text` carries the payload of the kinds
// that have one (an I/O or platform message, a hotkey text, a key name).
struct HotkeyError {
  enum class Kind {
    Io,
    HotkeyNotFound,
    AlreadyRegistered,
    EventLoopNotRunning,
    Timeout,
    RecordingFailed,
    Platform,
    EmptyHotkey,
    InvalidFormat,
    UnknownKey,
    UnknownModifier,
    MutexPoisoned,
    // Another program holds the key combination (its grab was refused).
    HeldByAnotherProgram,
  };
  Kind kind;
  std::string text;
  HotkeyId id;

  friend bool operator==(const HotkeyError&, const HotkeyError&) = default;
};

// The error's display text, for example "Unknown key: foo".
std::string to_string(const HotkeyError& error);

// Parses hotkey text such as "ctrl+shift+space". See the grammar in
// hotkey.cpp; fails with EmptyHotkey, InvalidFormat or UnknownKey.
std::expected<Hotkey, HotkeyError> parse_hotkey(std::string_view text);

// Display forms; each is accepted back by parse_hotkey.
std::string format_modifiers(Modifiers modifiers);
std::string_view format_key(Key key);
std::string format_hotkey(const Hotkey& hotkey);

// The key whose accepted name is `lower_name` (already trimmed and
// lower-cased), if any.
std::optional<Key> key_from_name(std::string_view lower_name);

// Whether the modifier state `current` satisfies the registered set
// `registered`: per family, a side named alone must be held (the other side
// may be held too), both sides named need either one, and a family not named
// must not be held at all; FN must be equal.
bool modifiers_match(Modifiers registered, Modifiers current);

}  // namespace vumo::pello_keys
