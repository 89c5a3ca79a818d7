/*
 * Turns hotkey text into modifier bits and a key code, turns both back into text, and decides
 * whether held modifiers fit a registered set. Parsing splits at plus signs, lower-cases each part
 * and tries it as a modifier before trying it as a key. Formatting uses texts built once from the
 * code ranges and the same key table the parser searches, so a key's two directions must be kept
 * in step. Letters start at code 0, digits at 26, function keys at 40 and keypad digits at 96;
 * these numbers appear in both directions.
 */
#include "pello-keys/hotkey.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <initializer_list>
#include <vector>

namespace vumo::pello_keys {
namespace {

// One row of the key table. A name must not contain a plus sign, because `parse_hotkey` splits
// there; that is why the keypad plus has only a spelled-out name. It must not equal a modifier
// name either, since modifiers are tried first. Each display text, once lower-cased, is among its
// row's names, which lets formatted text be parsed again.
struct KeyNames {
  Key key;
  std::string_view display;
  std::vector<std::string_view> names;  // lower case
};

// The keys outside the regular ranges (letters, digits, function keys and
// keypad digits), with their display text and the names the parser accepts.
const KeyNames kNamedKeys[] = {
    {Key::PlayPause, "PlayPause", {"playpause"}},
    {Key::Stop, "Stop", {"stop"}},
    {Key::PrevTrack, "PrevTrack", {"prevtrack"}},
    {Key::NextTrack, "NextTrack", {"nexttrack"}},
    {Key::Space, "Space", {"space"}},
    {Key::Return, "Return", {"enter", "return"}},
    {Key::Tab, "Tab", {"tab"}},
    {Key::Escape, "Escape", {"esc", "escape"}},
    {Key::Delete, "Delete", {"backspace", "delete"}},
    {Key::ForwardDelete, "ForwardDelete", {"del", "forwarddelete"}},
    {Key::Insert, "Insert", {"ins", "insert"}},
    {Key::Pause, "Pause", {"break", "pause"}},
    {Key::Home, "Home", {"home"}},
    {Key::End, "End", {"end"}},
    {Key::PageUp, "PageUp", {"pageup"}},
    {Key::PageDown, "PageDown", {"pagedown"}},
    {Key::Left, "Left", {"left", "leftarrow"}},
    {Key::Right, "Right", {"right", "rightarrow"}},
    {Key::Up, "Up", {"up", "uparrow"}},
    {Key::Down, "Down", {"down", "downarrow"}},
    {Key::Minus, "-", {"-", "minus"}},
    {Key::Equal, "=", {"=", "equal", "equals"}},
    {Key::LeftBracket, "[", {"[", "leftbracket"}},
    {Key::RightBracket, "]", {"]", "rightbracket"}},
    {Key::Backslash, "\\", {"\\", "backslash"}},
    {Key::Semicolon, ";", {";", "semicolon"}},
    {Key::Quote, "'", {"'", "quote"}},
    {Key::Comma, ",", {",", "comma"}},
    {Key::Period, ".", {".", "period"}},
    {Key::Slash, "/", {"/", "slash"}},
    {Key::Grave, "`", {"`", "backtick", "grave"}},
    {Key::Section, "\u00a7", {"section", "\u00a7"}},
    {Key::Yen, "\u00a5", {"jisyen", "yen", "\u00a5"}},
    {Key::JisUnderscore, "JisUnderscore", {"jisunderscore"}},
    {Key::Eisu, "Eisu", {"eisu", "jiseisu", "\u82f1\u6570"}},
    {Key::Kana, "Kana", {"jiskana", "kana", "\u304b\u306a"}},
    {Key::KeypadDecimal, "KeypadDecimal", {"keypad.", "keypaddecimal"}},
    {Key::KeypadMultiply, "KeypadMultiply", {"keypad*", "keypadmultiply"}},
    {Key::KeypadPlus, "KeypadPlus", {"keypadplus"}},
    {Key::KeypadClear, "KeypadClear", {"keypadclear"}},
    {Key::KeypadDivide, "KeypadDivide", {"keypad/", "keypaddivide"}},
    {Key::KeypadEnter, "KeypadEnter", {"keypadenter"}},
    {Key::KeypadMinus, "KeypadMinus", {"keypad-", "keypadminus"}},
    {Key::KeypadEquals, "KeypadEquals", {"keypad=", "keypadequals"}},
    {Key::KeypadComma, "KeypadComma", {"keypad,", "keypadcomma"}},
    {Key::CapsLock, "CapsLock", {"caps", "capslock"}},
    {Key::ScrollLock, "ScrollLock", {"scroll", "scrolllock"}},
    {Key::NumLock, "NumLock", {"numlock"}},
    {Key::PrintScreen, "PrintScreen", {"printscreen", "prtsc", "sysrq"}},
    {Key::ContextMenu, "ContextMenu", {"application", "apps", "contextmenu", "menu"}},
    {Key::Dictation, "Dictation", {"dictation", "globe", "voice"}},
    {Key::MouseLeft, "MouseLeft", {"leftclick", "lmb", "mouse1", "mouseleft"}},
    {Key::MouseRight, "MouseRight", {"mouse2", "mouseright", "rightclick", "rmb"}},
    {Key::MouseMiddle, "MouseMiddle", {"middleclick", "mmb", "mouse3", "mousemiddle"}},
    {Key::MouseX1, "MouseX1", {"back", "mouse4", "mousex1", "xbutton1"}},
    {Key::MouseX2, "MouseX2", {"forward", "mouse5", "mousex2", "xbutton2"}},
};

// The spellings that stand for one set of modifier bits. They are compared exactly with
// lower-cased input, so a name with a capital letter here would never match.
struct ModifierNames {
  std::uint32_t flags;
  std::vector<std::string_view> names;
};

const ModifierNames kModifierNames[] = {
    {Modifiers::CTRL, {"ctrl", "control"}},
    {Modifiers::CTRL_LEFT, {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"}},
    {Modifiers::CTRL_RIGHT,
     {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"}},
    {Modifiers::SHIFT, {"shift"}},
    {Modifiers::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"}},
    {Modifiers::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"}},
    {Modifiers::OPT, {"alt", "opt", "option"}},
    {Modifiers::OPT_LEFT,
     {"lalt", "lopt", "loption", "altleft", "alt_left", "optleft", "opt_left", "optionleft", "option_left"}},
    {Modifiers::OPT_RIGHT,
     {"ralt", "ropt", "roption", "altgr", "altright", "alt_right", "optright", "opt_right", "optionright",
      "option_right"}},
    {Modifiers::CMD, {"cmd", "command", "meta", "super", "win", "windows"}},
    {Modifiers::CMD_LEFT,
     {"lcmd", "lcommand", "cmdleft", "cmd_left", "commandleft", "command_left", "metaleft", "meta_left",
      "superleft", "super_left", "winleft", "win_left", "windowsleft", "windows_left"}},
    {Modifiers::CMD_RIGHT,
     {"rcmd", "rcommand", "cmdright", "cmd_right", "commandright", "command_right", "metaright", "meta_right",
      "superright", "super_right", "winright", "win_right", "windowsright", "windows_right"}},
    {Modifiers::FN, {"fn", "function"}},
};

// Display text of each key code, built once from the ranges and the table.
const std::array<std::string, KEY_COUNT>& display_texts() {
  // A local static is initialised once even when several threads arrive together, and the texts
  // then stay in place until the program ends. `format_key` relies on that when it returns a view
  // into them.
  static const auto texts = [] {
    std::array<std::string, KEY_COUNT> t;
    for (int i = 0; i < 26; ++i) t[i] = std::string(1, static_cast<char>('A' + i));
    for (int i = 0; i < 10; ++i) t[26 + i] = std::string(1, static_cast<char>('0' + i));
    for (int i = 0; i < 24; ++i) t[40 + i] = "F" + std::to_string(i + 1);
    for (int i = 0; i < 10; ++i) t[96 + i] = "Keypad" + std::to_string(i);
    // The table is written after the ranges, so a row whose code lies inside a range would replace
    // that text. A code covered by neither keeps an empty text.
    for (const auto& k : kNamedKeys) t[static_cast<int>(k.key)] = std::string(k.display);
    return t;
  }();
  return texts;
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// `s` without Unicode white space at either end. Bytes that are not valid
// UTF-8 count as text.
std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  // `U8_NEXT` moves `at` past one whole code point and gives a negative `c` for ill-formed bytes.
  // `begin` follows only once the code point proves to be white space, so the first text character
  // is kept whole.
  while (begin < length) {
    int32_t at = begin;
    UChar32 c;
    U8_NEXT(p, at, length, c);
    if (c < 0 || !is_white_space(c)) break;
    begin = at;
  }
  int32_t end = length;
  // The backward scan stops at `begin`, so text of nothing but white space, where `begin` has
  // reached `length`, skips this loop and gives an empty view. For " a " the two scans leave
  // `begin` at 1 and `end` at 2.
  while (end > begin) {
    int32_t at = end;
    UChar32 c;
    U8_PREV(p, begin, at, c);
    if (c < 0 || !is_white_space(c)) break;
    end = at;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Unicode default (locale-independent) full lower-casing.
std::string to_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Expects a name already lower-cased and gives all the bits of its row, ready to be combined with
// others.
std::optional<std::uint32_t> modifier_from_name(std::string_view lower_name) {
  for (const auto& m : kModifierNames)
    for (auto name : m.names)
      if (name == lower_name) return m.flags;
  return std::nullopt;
}

// One family's word: both bits give `both`, one bit its side's word.
void add_family(std::vector<std::string_view>& words, Modifiers m, std::uint32_t left, std::uint32_t right,
                std::string_view both, std::string_view left_word, std::string_view right_word) {
  // Each side is tested by itself, so a family with neither bit set adds no word.
  const bool l = m.intersects(left), r = m.intersects(right);
  if (l && r) words.push_back(both);
  else if (l) words.push_back(left_word);
  else if (r) words.push_back(right_word);
}

// One family of `modifiers_match`.
bool family_matches(std::uint32_t registered, std::uint32_t current, std::uint32_t left, std::uint32_t right) {
  // Both sides registered means that either one will do. One side registered needs that side, and
  // the other may be held as well. With `left` 1 and `right` 2, registered 1 accepts current 3 but
  // not 2, and registered 3 accepts 1, 2 or 3. Registered 0 accepts only 0, so an extra modifier
  // prevents a match.
  const bool rl = registered & left, rr = registered & right;
  const bool cl = current & left, cr = current & right;
  if (rl && rr) return cl || cr;
  if (rl) return cl;
  if (rr) return cr;
  return !cl && !cr;
}

}  // namespace

std::string debug_string(HotkeyId id) { return "HotkeyId(" + std::to_string(id.value) + ")"; }

std::string to_string(const HotkeyError& error) {
  using K = HotkeyError::Kind;
  switch (error.kind) {
    case K::Io: return "IO error: " + error.text;
    // The id keeps its wrapper in the message: id 5 reads "Hotkey with id HotkeyId(5) not found".
    case K::HotkeyNotFound: return "Hotkey with id " + debug_string(error.id) + " not found";
    case K::AlreadyRegistered: return "Hotkey already registered: " + error.text;
    case K::EventLoopNotRunning: return "Event loop not running";
    case K::Timeout: return "Operation timed out";
    case K::RecordingFailed: return "Failed to start recording";
    case K::Platform: return "Platform error: " + error.text;
    case K::EmptyHotkey: return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case K::InvalidFormat: return "Invalid hotkey format: " + error.text;
    case K::UnknownKey: return "Unknown key: " + error.text;
    case K::UnknownModifier: return "Unknown modifier: " + error.text;
    case K::MutexPoisoned: return "Internal error: Mutex poisoned";
    case K::HeldByAnotherProgram: return "Another program already uses " + error.text;
  }
  return {};
}

// The name must already be lower-cased and trimmed: "A" or " a" finds nothing. The ranges are
// tried first, then the table.
std::optional<Key> key_from_name(std::string_view name) {
  // "c" gives code 2 and "7" gives 33. Other single characters, such as "-", go on to the table.
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return static_cast<Key>(c - 'a');
    if (c >= '0' && c <= '9') return static_cast<Key>(26 + (c - '0'));
  }
  // Reads a prefix followed by one or two digits without a leading zero, within the given range.
  // "f05" fails on its zero, while "f0" passes that test and fails the range. Names such as
  // "forward" also start with the prefix, so failure here only means that the search goes on.
  auto number_after = [&](std::string_view prefix, int first, int last) -> std::optional<int> {
    if (!name.starts_with(prefix)) return std::nullopt;
    const auto digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 2 || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n < first || n > last) return std::nullopt;
    return n;
  };
  // "num7" gives the same code as "7", which is 33, and not the keypad digit. The length test
  // leaves "numlock" to the table.
  if (name.size() == 4 && name.starts_with("num") && name[3] >= '0' && name[3] <= '9')
    return static_cast<Key>(26 + (name[3] - '0'));
  // "f12" gives 40 + 12 - 1 = 51, the slot where `display_texts` puts "F12".
  if (auto n = number_after("f", 1, 24)) return static_cast<Key>(40 + *n - 1);
  // "keypad5" gives 101. "keypad*" has the same length but no digit at the end, so it reaches the
  // table.
  if (name.size() == 7 && name.starts_with("keypad") && name[6] >= '0' && name[6] <= '9')
    return static_cast<Key>(96 + (name[6] - '0'));
  for (const auto& k : kNamedKeys)
    for (auto accepted : k.names)
      if (accepted == name) return k.key;
  return std::nullopt;
}

// Accepts the parts in whatever order they come, with at most one key. Modifiers alone make a
// valid hotkey, and so does a key alone.
std::expected<Hotkey, HotkeyError> parse_hotkey(std::string_view text) {
  using K = HotkeyError::Kind;
  const auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(HotkeyError{K::EmptyHotkey, {}, {}});

  Hotkey hotkey;
  std::size_t start = 0;
  // The loop ends when `start` passes the size, not when it equals it: for "a+" the second round
  // starts at 2, takes an empty part and moves `start` to 3. In "Ctrl+A" the last part sets
  // `start` to 7, beyond the size of 6.
  while (start <= trimmed.size()) {
    auto end = trimmed.find('+', start);
    if (end == std::string_view::npos) end = trimmed.size();
    const auto part = trimmed.substr(start, end - start);
    start = end + 1;
    // Empty parts are skipped, so "ctrl++a" reads the same as "ctrl+a".
    if (part.empty()) continue;

    if (auto flags = modifier_from_name(to_lower(part))) {
      // The bits are combined, so naming a modifier twice changes nothing.
      hotkey.modifiers.bits |= *flags;
      continue;
    }
    // Tested before the name is looked up, so "a+foo" reports a second key instead of an unknown
    // one. The test is whether a key is present, not its value, because the letter A has code 0.
    if (hotkey.key) {
      return std::unexpected(HotkeyError{
          K::InvalidFormat, "Multiple keys specified: already have a key, found '" + std::string(part) + "'", {}});
    }
    const auto name = trim_white_space(part);
    auto key = key_from_name(to_lower(name));
    // The error quotes the name as the user typed it; only the lookup sees lower case.
    if (!key) return std::unexpected(HotkeyError{K::UnknownKey, std::string(name), {}});
    hotkey.key = key;
  }
  // Reached with nothing set when the text holds only plus signs, which the earlier test for empty
  // text lets through.
  if (hotkey.modifiers.empty() && !hotkey.key) return std::unexpected(HotkeyError{K::EmptyHotkey, {}, {}});
  return hotkey;
}

// The order of the words is fixed here, whatever order the user typed: "lshift+lctrl" comes out as
// "CtrlLeft+ShiftLeft". Each word, lower-cased, is a name in `kModifierNames`, so a changed word
// needs its match there.
std::string format_modifiers(Modifiers m) {
  std::vector<std::string_view> words;
  add_family(words, m, Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT, "Ctrl", "CtrlLeft", "CtrlRight");
  add_family(words, m, Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT, "Opt", "OptLeft", "OptRight");
  add_family(words, m, Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT, "Shift", "ShiftLeft", "ShiftRight");
  add_family(words, m, Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT, "Cmd", "CmdLeft", "CmdRight");
  if (m.intersects(Modifiers::FN)) words.push_back("Fn");
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += '+';
    out += w;
  }
  return out;
}

// The code indexes the array without a check, so it must be below `KEY_COUNT`.
std::string_view format_key(Key key) { return display_texts()[static_cast<int>(key)]; }

std::string format_hotkey(const Hotkey& hotkey) {
  std::string out = format_modifiers(hotkey.modifiers);
  if (hotkey.key) {
    if (!out.empty()) out += '+';
    out += format_key(*hotkey.key);
  }
  // The placeholder is for display only; `parse_hotkey` rejects it as an unknown key.
  return out.empty() ? "(none)" : out;
}

// The arguments are not interchangeable: a registered set with both sides of a family accepts one
// held side, but not the reverse. Every family must fit, and Fn must be equal on both sides, so
// holding Shift as well stops a hotkey registered with Ctrl alone.
bool modifiers_match(Modifiers registered, Modifiers current) {
  const auto r = registered.bits, c = current.bits;
  return family_matches(r, c, Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT) &&
         family_matches(r, c, Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT) &&
         family_matches(r, c, Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT) &&
         family_matches(r, c, Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT) &&
         (r & Modifiers::FN) == (c & Modifiers::FN);
}

}  // namespace vumo::pello_keys
