/*
 * Checks that hotkeys survive the trip between text and value, and that a registered modifier set
 * matches the held one as intended. Each test walks a table of literal expectations and calls the
 * functions from hotkey.h on every row, so the tables pin down names, display forms, error
 * messages and key codes. The tests share only the key table built by `all_keys`, keep no state
 * between them and can run in any order. Most failure messages carry the offending text, because
 * one test covers many rows.
 */
#include "pello-keys/hotkey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vumo::pello_keys {
namespace {

using Kind = HotkeyError::Kind;

struct NamedKey {
  // The number is cast straight to `Key`, so the table fixes the enum's numeric values: inserting
  // or reordering enumerators makes the tests fail even if every name still parses.
  int code;
  std::string display;
  // Spellings are lower case here; mixed case is covered by parsing the display text. None may
  // contain '+', which separates the parts of a hotkey.
  std::vector<std::string> names;
};

// Every key with its display text and accepted names, written out here
// independently of the parser's own tables.
std::vector<NamedKey> all_keys() {
  std::vector<NamedKey> keys;
  for (int i = 0; i < 26; ++i) {
    // For i = 2 this gives code 2, display "C" and the single name "c".
    keys.push_back({i, std::string(1, char('A' + i)), {std::string(1, char('a' + i))}});
  }
  for (int i = 0; i < 10; ++i) {
    // The two digit rows sit in separate code ranges: i = 3 gives code 29 shown as "3", and the
    // keypad's digit gets code 99, shown as "Keypad3".
    keys.push_back({26 + i, std::to_string(i), {std::to_string(i), "num" + std::to_string(i)}});
    keys.push_back({96 + i, "Keypad" + std::to_string(i), {"keypad" + std::to_string(i)}});
  }
  // The loop starts at 1, so F1 is code 40 and F24 is code 63, directly before Space at 64.
  for (int i = 1; i <= 24; ++i) keys.push_back({39 + i, "F" + std::to_string(i), {"f" + std::to_string(i)}});
  std::vector<NamedKey> named = {
      {36, "PlayPause", {"playpause"}},
      {37, "Stop", {"stop"}},
      {38, "PrevTrack", {"prevtrack"}},
      {39, "NextTrack", {"nexttrack"}},
      {64, "Space", {"space"}},
      {65, "Return", {"enter", "return"}},
      {66, "Tab", {"tab"}},
      {67, "Escape", {"esc", "escape"}},
      {68, "Delete", {"backspace", "delete"}},
      {69, "ForwardDelete", {"del", "forwarddelete"}},
      {70, "Insert", {"ins", "insert"}},
      {71, "Pause", {"break", "pause"}},
      {72, "Home", {"home"}},
      {73, "End", {"end"}},
      {74, "PageUp", {"pageup"}},
      {75, "PageDown", {"pagedown"}},
      {76, "Left", {"left", "leftarrow"}},
      {77, "Right", {"right", "rightarrow"}},
      {78, "Up", {"up", "uparrow"}},
      {79, "Down", {"down", "downarrow"}},
      {80, "-", {"-", "minus"}},
      {81, "=", {"=", "equal", "equals"}},
      {82, "[", {"[", "leftbracket"}},
      {83, "]", {"]", "rightbracket"}},
      {84, "\\", {"\\", "backslash"}},
      {85, ";", {";", "semicolon"}},
      {86, "'", {"'", "quote"}},
      {87, ",", {",", "comma"}},
      {88, ".", {".", "period"}},
      {89, "/", {"/", "slash"}},
      {90, "`", {"`", "backtick", "grave"}},
      {91, "§", {"section", "§"}},
      {92, "¥", {"jisyen", "yen", "¥"}},
      {93, "JisUnderscore", {"jisunderscore"}},
      {94, "Eisu", {"eisu", "jiseisu", "英数"}},
      {95, "Kana", {"jiskana", "kana", "かな"}},
      {106, "KeypadDecimal", {"keypad.", "keypaddecimal"}},
      {107, "KeypadMultiply", {"keypad*", "keypadmultiply"}},
      {108, "KeypadPlus", {"keypadplus"}},
      {109, "KeypadClear", {"keypadclear"}},
      {110, "KeypadDivide", {"keypad/", "keypaddivide"}},
      {111, "KeypadEnter", {"keypadenter"}},
      {112, "KeypadMinus", {"keypad-", "keypadminus"}},
      {113, "KeypadEquals", {"keypad=", "keypadequals"}},
      {114, "KeypadComma", {"keypad,", "keypadcomma"}},
      {115, "CapsLock", {"caps", "capslock"}},
      {116, "ScrollLock", {"scroll", "scrolllock"}},
      {117, "NumLock", {"numlock"}},
      {118, "PrintScreen", {"printscreen", "prtsc", "sysrq"}},
      {119, "ContextMenu", {"application", "apps", "contextmenu", "menu"}},
      {120, "Dictation", {"dictation", "globe", "voice"}},
      {121, "MouseLeft", {"leftclick", "lmb", "mouse1", "mouseleft"}},
      {122, "MouseRight", {"mouse2", "mouseright", "rightclick", "rmb"}},
      {123, "MouseMiddle", {"middleclick", "mmb", "mouse3", "mousemiddle"}},
      {124, "MouseX1", {"back", "mouse4", "mousex1", "xbutton1"}},
      {125, "MouseX2", {"forward", "mouse5", "mousex2", "xbutton2"}},
  };
  // The rows end up out of code order, which is harmless because the test looks at each code by
  // value and not by position.
  keys.insert(keys.end(), named.begin(), named.end());
  return keys;
}

TEST(HotkeyText, EveryKeyParsesByEveryNameAndFormatsBackToItself) {
  const auto keys = all_keys();
  // An equal count plus the duplicate check below proves full coverage: with codes in the range 0
  // to KEY_COUNT - 1 and none repeated, no key can be left out. A new key therefore needs a row
  // here before this test passes again.
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(KEY_COUNT));
  std::vector<bool> seen(KEY_COUNT);
  for (const auto& k : keys) {
    SCOPED_TRACE(k.display);
    // The index is not range-checked, so a row's code must be below KEY_COUNT.
    ASSERT_FALSE(seen[k.code]) << "code listed twice";
    seen[k.code] = true;
    const Key key = static_cast<Key>(k.code);
    EXPECT_EQ(format_key(key), k.display);

    // The display text, alone and behind modifiers, comes back as the value.
    for (const Hotkey value : {Hotkey{{}, key}, Hotkey{{Modifiers::CTRL | Modifiers::SHIFT_RIGHT}, key}}) {
      // For key A the two values should print as "A" and "Ctrl+ShiftRight+A". The second mixes a
      // side-neutral modifier with a sided one, so losing the side on the way back shows up as a
      // different value.
      const auto text = format_hotkey(value);
      const auto parsed = parse_hotkey(text);
      // The streamed part is evaluated only when the assertion fails, which is exactly when
      // `error()` may be called.
      ASSERT_TRUE(parsed.has_value()) << text << ": " << to_string(parsed.error());
      EXPECT_EQ(*parsed, value) << text;
      EXPECT_EQ(format_hotkey(*parsed), text);
    }
    for (const auto& name : k.names) {
      // The prefix makes the name go through the splitting at '+', and shows that it is taken as a
      // key and not as a further modifier.
      const auto parsed = parse_hotkey("ctrl+" + name);
      ASSERT_TRUE(parsed.has_value()) << name << ": " << to_string(parsed.error());
      // The extra parentheses keep the macro from splitting its arguments at the commas inside the
      // braces.
      EXPECT_EQ(*parsed, (Hotkey{{Modifiers::CTRL}, key})) << name;
    }
  }
}

TEST(HotkeyText, ModifierNamesAndDisplayForms) {
  struct Case {
    std::uint32_t flags;
    std::vector<std::string> names;
    std::string display;
  };
  const std::vector<Case> cases = {
      {Modifiers::CTRL, {"ctrl", "control"}, "Ctrl"},
      {Modifiers::CTRL_LEFT, {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"}, "CtrlLeft"},
      {Modifiers::CTRL_RIGHT,
       {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"},
       "CtrlRight"},
      {Modifiers::SHIFT, {"shift"}, "Shift"},
      {Modifiers::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"}, "ShiftLeft"},
      {Modifiers::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"}, "ShiftRight"},
      {Modifiers::OPT, {"alt", "opt", "option"}, "Opt"},
      {Modifiers::OPT_LEFT,
       {"lalt", "lopt", "loption", "altleft", "alt_left", "optleft", "opt_left", "optionleft", "option_left"},
       "OptLeft"},
      {Modifiers::OPT_RIGHT,
       {"ralt", "ropt", "roption", "altgr", "altright", "alt_right", "optright", "opt_right", "optionright",
        "option_right"},
       "OptRight"},
      {Modifiers::CMD, {"cmd", "command", "meta", "super", "win", "windows"}, "Cmd"},
      {Modifiers::CMD_LEFT,
       {"lcmd", "lcommand", "cmdleft", "cmd_left", "commandleft", "command_left", "metaleft", "meta_left",
        "superleft", "super_left", "winleft", "win_left", "windowsleft", "windows_left"},
       "CmdLeft"},
      {Modifiers::CMD_RIGHT,
       {"rcmd", "rcommand", "cmdright", "cmd_right", "commandright", "command_right", "metaright", "meta_right",
        "superright", "super_right", "winright", "win_right", "windowsright", "windows_right"},
       "CmdRight"},
      {Modifiers::FN, {"fn", "function"}, "Fn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_modifiers({c.flags}), c.display);
    for (const auto& name : c.names) {
      // A modifier name on its own is a complete hotkey, with the key absent.
      const auto parsed = parse_hotkey(name);
      ASSERT_TRUE(parsed.has_value()) << name;
      EXPECT_EQ(*parsed, (Hotkey{{c.flags}, std::nullopt})) << name;
    }
  }
  // Fixed order Ctrl, Opt, Shift, Cmd, Fn, whatever the input order.
  EXPECT_EQ(format_hotkey(*parse_hotkey("fn+Shift+ALT+ctrl+k+cmd")), "Ctrl+Opt+Shift+Cmd+Fn+K");
  // Sided aliases keep their side, and "ralt" prints under the family's display name, Opt.
  EXPECT_EQ(format_hotkey(*parse_hotkey("lctrl+ralt+f13")), "CtrlLeft+OptRight+F13");
  EXPECT_EQ(format_hotkey(Hotkey{}), "(none)");
  // Both sides held together collapse into the family name instead of printing
  // "CtrlLeft+CtrlRight".
  EXPECT_EQ(format_hotkey(Hotkey{{Modifiers::CTRL_LEFT | Modifiers::CTRL_RIGHT}, {}}), "Ctrl");
}

TEST(HotkeyText, AcceptedSpellings) {
  struct Case {
    std::string text;
    Hotkey expected;
  };
  // The rows fix how lenient the parser is: case is ignored, the key may come before its
  // modifiers, empty parts between or after separators are skipped, and a repeated modifier counts
  // once. Blanks are dropped around the whole text and before a key name.
  const std::vector<Case> cases = {
      {"Ctrl+Space", {{Modifiers::CTRL}, Key::Space}},
      {"CTRL+SPACE", {{Modifiers::CTRL}, Key::Space}},
      {" ctrl+space ", {{Modifiers::CTRL}, Key::Space}},
      {"\u3000ctrl+space\u00a0", {{Modifiers::CTRL}, Key::Space}},  // Unicode white space is trimmed too
      {"ctrl+ a", {{Modifiers::CTRL}, Key::A}},
      {"a+ctrl", {{Modifiers::CTRL}, Key::A}},
      {"ctrl++a", {{Modifiers::CTRL}, Key::A}},
      {"ctrl+", {{Modifiers::CTRL}, std::nullopt}},
      {"shift+ctrl+shift", {{Modifiers::CTRL | Modifiers::SHIFT}, std::nullopt}},
      {"\u212a", {{}, Key::K}},  // the Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) {
    const auto parsed = parse_hotkey(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << to_string(parsed.error());
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(HotkeyText, InvalidTextsAndTheirErrors) {
  struct Case {
    std::string text;
    Kind kind;
    std::string message;
  };
  // Blanks and empty parts differ. "++" has only empty parts and counts as an empty hotkey, while
  // the blank between the signs in "+ +" is a part of its own, looked up as a key with an empty
  // name. In "ctrl + a" the blank after "ctrl" stops it from being read as a modifier, so it is
  // reported as an unknown key. A second key is refused before its name is looked up, hence
  // "a+foo" gives the format error; that message keeps the part's inner blank, as in ' B'.
  const std::vector<Case> cases = {
      {"", Kind::EmptyHotkey, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {" \t ", Kind::EmptyHotkey, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"+", Kind::EmptyHotkey, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"++", Kind::EmptyHotkey, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"+ +", Kind::UnknownKey, "Unknown key: "},
      {"ctrl + a", Kind::UnknownKey, "Unknown key: ctrl"},
      {"keypad+", Kind::UnknownKey, "Unknown key: keypad"},
      {"ctrl+Foo", Kind::UnknownKey, "Unknown key: Foo"},
      {"a+b", Kind::InvalidFormat, "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"a+foo", Kind::InvalidFormat,
       "Invalid hotkey format: Multiple keys specified: already have a key, found 'foo'"},
      {"A+ B ", Kind::InvalidFormat,
       "Invalid hotkey format: Multiple keys specified: already have a key, found ' B'"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_hotkey(c.text);
    // Must stop the test on failure, since reading `error()` below needs a result without a value.
    ASSERT_FALSE(parsed.has_value()) << "'" << c.text << "'";
    EXPECT_EQ(parsed.error().kind, c.kind) << "'" << c.text << "'";
    EXPECT_EQ(to_string(parsed.error()), c.message) << "'" << c.text << "'";
  }
}

TEST(HotkeyText, ErrorTextsOfTheManager) {
  EXPECT_EQ(debug_string(HotkeyId{7}), "HotkeyId(7)");
  // This kind takes its text from the id field, with the message left empty; the two kinds below
  // do the reverse and put a fixed prefix before their message.
  EXPECT_EQ(to_string(HotkeyError{Kind::HotkeyNotFound, {}, HotkeyId{7}}), "Hotkey with id HotkeyId(7) not found");
  EXPECT_EQ(to_string(HotkeyError{Kind::AlreadyRegistered, "Ctrl+Space (id: HotkeyId(0))", {}}),
            "Hotkey already registered: Ctrl+Space (id: HotkeyId(0))");
  EXPECT_EQ(to_string(HotkeyError{Kind::Platform, "no display", {}}), "Platform error: no display");
}

TEST(ModifiersMatch, EachFamilyOnItsOwn) {
  using M = Modifiers;
  struct Case {
    std::uint32_t registered, current;
    bool match;
  };
  // A side-neutral modifier accepts either side, while a sided one needs its own side and
  // tolerates the other being held too. Families must agree in both directions: one missing from
  // the held state fails, and so does an extra one, which is why an empty registration matches
  // only an empty state.
  const std::vector<Case> cases = {
      {M::CTRL, M::CTRL_LEFT, true},
      {M::CTRL, M::CTRL_RIGHT, true},
      {M::CTRL, M::CTRL, true},
      {M::CTRL, 0, false},
      {M::CTRL_LEFT, M::CTRL_LEFT | M::CTRL_RIGHT, true},
      {M::CTRL_LEFT, M::CTRL_RIGHT, false},
      {M::CTRL, M::CTRL_LEFT | M::SHIFT_LEFT, false},  // an extra family fails
      {M::CTRL | M::SHIFT, M::CTRL_RIGHT | M::SHIFT_LEFT, true},
      {M::CMD_RIGHT | M::OPT, M::CMD_RIGHT | M::OPT_LEFT, true},
      {0, 0, true},
      {M::FN, 0, false},
      {0, M::FN, false},
  };
  for (const auto& c : cases) {
    // Hexadecimal output lets the differing modifier bits be read off a failure directly.
    EXPECT_EQ(modifiers_match({c.registered}, {c.current}), c.match) << std::hex << c.registered << " vs " << c.current;
  }
}

}  // namespace
}  // namespace vumo::pello_keys
