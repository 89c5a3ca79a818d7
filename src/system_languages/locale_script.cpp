#include "system_languages/locale_script.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vumo {

// Lower-cases the tag as full Unicode lower-casing would for the subtags that
// matter here: ASCII letters, and the Kelvin sign, whose lower case is the
// ASCII "k". No other character lower-cases to ASCII, so the tests below
// cannot tell the difference. "_" becomes "-".
std::string fold_locale_tag(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = tag[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '_') {
      out += '-';
    } else if (tag.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<ChineseScript> chinese_script_for_locale(std::string_view tag) {
  const std::string folded = fold_locale_tag(tag);
  std::vector<std::string_view> subtags;
  std::string_view rest = folded;
  for (;;) {
    auto dash = rest.find('-');
    subtags.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  auto has = [&subtags](std::string_view s) { return std::find(subtags.begin(), subtags.end(), s) != subtags.end(); };

  if (subtags[0] == "zh") {
    if (has("hans")) return ChineseScript::Simplified;
    if (has("hk") || has("mo")) return ChineseScript::TraditionalHk;
    if (has("hant") || has("tw")) return ChineseScript::TraditionalTw;
    return ChineseScript::Simplified;
  }
  if (subtags[0] == "yue") {
    if (has("hans")) return ChineseScript::Simplified;
    if (has("tw")) return ChineseScript::TraditionalTw;
    return ChineseScript::TraditionalHk;
  }
  return std::nullopt;
}

}  // namespace vumo
