/*
 * Converts between the text of a keyboard shortcut, such as "Ctrl+Shift+A", and its modifier bits
 * plus X keysym. Parsing splits at each plus sign, normalizes the word and looks it up first as a
 * modifier, then as a key. Writing goes the other way with a fixed modifier order and one name per
 * key, so different spellings of a shortcut end up as the same text. Both directions share one
 * table of named keys.
 */
#include <X11/keysym.h>

#include <array>
#include <optional>
#include <cctype>
#include <utility>

#include "platform/shell/plugins/global_shortcut/global_shortcut.h"

namespace vumo::shell {
namespace {

struct NamedKey {
  std::string_view name;  // the canonical name comes first for each keysym
  std::uint32_t keysym;
};

// Reading accepts any name here, while writing takes the first one with a matching keysym. A new
// alias therefore belongs after the canonical name: "esc" is read, but "escape" is written. Names
// must be lower case, since words are lowered before the lookup.
constexpr std::array kNamedKeys = {
    NamedKey{"space", XK_space},       NamedKey{"enter", XK_Return},         NamedKey{"return", XK_Return},
    NamedKey{"tab", XK_Tab},           NamedKey{"escape", XK_Escape},        NamedKey{"esc", XK_Escape},
    NamedKey{"backspace", XK_BackSpace}, NamedKey{"delete", XK_Delete},      NamedKey{"del", XK_Delete},
    NamedKey{"insert", XK_Insert},     NamedKey{"home", XK_Home},            NamedKey{"end", XK_End},
    NamedKey{"pageup", XK_Prior},      NamedKey{"pagedown", XK_Next},        NamedKey{"up", XK_Up},
    NamedKey{"down", XK_Down},         NamedKey{"left", XK_Left},            NamedKey{"right", XK_Right},
    NamedKey{"minus", XK_minus},       NamedKey{"-", XK_minus},              NamedKey{"equal", XK_equal},
    NamedKey{"=", XK_equal},           NamedKey{"comma", XK_comma},          NamedKey{",", XK_comma},
    NamedKey{"period", XK_period},     NamedKey{".", XK_period},             NamedKey{"slash", XK_slash},
    NamedKey{"/", XK_slash},           NamedKey{"semicolon", XK_semicolon},  NamedKey{";", XK_semicolon},
    NamedKey{"quote", XK_apostrophe},  NamedKey{"'", XK_apostrophe},         NamedKey{"backquote", XK_grave},
    NamedKey{"`", XK_grave},           NamedKey{"bracketleft", XK_bracketleft}, NamedKey{"[", XK_bracketleft},
    NamedKey{"bracketright", XK_bracketright}, NamedKey{"]", XK_bracketright},
    NamedKey{"backslash", XK_backslash}, NamedKey{"\\", XK_backslash},
    NamedKey{"printscreen", XK_Print}, NamedKey{"pause", XK_Pause},
};

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 11> kModifierWords = {{
    {"ctrl", Accelerator::kCtrl},
    {"control", Accelerator::kCtrl},
    {"shift", Accelerator::kShift},
    {"alt", Accelerator::kAlt},
    {"option", Accelerator::kAlt},
    {"super", Accelerator::kSuper},
    {"meta", Accelerator::kSuper},
    {"cmd", Accelerator::kSuper},
    {"command", Accelerator::kSuper},
    {"win", Accelerator::kSuper},
    {"windows", Accelerator::kSuper},
}};

// The casts to unsigned char matter: the character functions are undefined for negative values,
// which bytes outside ASCII can have where char is signed.
std::string trim_lower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint32_t> keysym_of(const std::string& word) {
  if (word.size() == 1 && ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= '0' && word[0] <= '9')))
    return static_cast<std::uint32_t>(word[0]);  // XK_a.. and XK_0.. are the ASCII codes
  // A lone "f" has already been returned as the letter key. At most two digits follow here, so the
  // number cannot overflow.
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(word[i]))) return std::nullopt;
      n = n * 10 + (word[i] - '0');
    }
    // The function keysyms are consecutive: "f12" gives XK_F1 + 11, which is XK_F12. The test on
    // the first digit refuses "f0" and padded forms such as "f01".
    if (n >= 1 && n <= 24 && word[1] != '0') return static_cast<std::uint32_t>(XK_F1 + n - 1);
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys)
    if (k.name == word) return k.keysym;
  return std::nullopt;
}

std::string key_name(std::uint32_t keysym) {
  if ((keysym >= 'a' && keysym <= 'z') || (keysym >= '0' && keysym <= '9')) return std::string(1, static_cast<char>(keysym));
  if (keysym >= XK_F1 && keysym <= XK_F24) return "f" + std::to_string(keysym - XK_F1 + 1);
  for (const auto& k : kNamedKeys)
    if (k.keysym == keysym) return std::string(k.name);
  // Parsing never produces such a keysym, and it does not read this text back either.
  return "keysym" + std::to_string(keysym);
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator out;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string word = trim_lower(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    // Catches empty text, a doubled plus and one at either end. For "ctrl+" the next start equals
    // the text's length, where substr still gives an empty word.
    if (word.empty()) return std::unexpected(std::string("empty key name in \"") + std::string(text) + "\"");
    bool is_modifier = false;
    for (const auto& [name, bit] : kModifierWords) {
      if (name == word) {
        // Repeated modifiers or aliases, as in "ctrl+control", just set the same bit again.
        // Modifiers may also follow the key.
        out.modifiers |= bit;
        is_modifier = true;
      }
    }
    if (!is_modifier) {
      auto keysym = keysym_of(word);
      if (!keysym) return std::unexpected("unknown key \"" + word + "\"");
      // Even the same key given twice is refused, as in "a+a".
      if (have_key) return std::unexpected("more than one main key: \"" + word + "\"");
      out.keysym = *keysym;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::unexpected(std::string("no main key"));
  // Modifiers fill the upper 32 bits and the keysym the lower ones, so the id depends on the
  // combination alone: "Esc+Control" and "ctrl+escape" get the same id.
  out.id = (static_cast<std::uint64_t>(out.modifiers) << 32) | out.keysym;
  return out;
}

std::string accelerator_text(const Accelerator& accelerator) {
  std::string out;
  // This order, not the order typed, decides the text: "Shift+Control+Esc" comes back as
  // "ctrl+shift+escape".
  const std::pair<std::uint32_t, std::string_view> order[] = {{Accelerator::kCtrl, "ctrl"},
                                                              {Accelerator::kAlt, "alt"},
                                                              {Accelerator::kShift, "shift"},
                                                              {Accelerator::kSuper, "super"}};
  for (const auto& [bit, name] : order) {
    if (accelerator.modifiers & bit) {
      out += name;
      out += '+';
    }
  }
  return out + key_name(accelerator.keysym);
}

}  // namespace vumo::shell
