// Byte-level helpers for ASCII-structured text: file contents, environment
// values, reference files and similar short machine-written strings. They
// never look at bytes above 0x7F, so UTF-8 passes through untouched.
#pragma once

#include <string>
#include <string_view>

namespace vumo::text {

// True for the ASCII white-space bytes: space, \t, \n, \v, \f and \r.
constexpr bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without ASCII white space at either end.
constexpr std::string_view trim_ascii_whitespace(std::string_view s) {
  while (!s.empty() && is_ascii_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

// `s` with every occurrence of `from` replaced by `to`, scanning left to
// right without revisiting replaced text. An empty `from` changes nothing.
inline std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// `s` made safe to print on a terminal: C0 control bytes and DEL become
// "\\x1b"-style escapes and the C1 controls (U+0080..U+009F, which some
// terminals obey as escape sequences) "\\u{9b}"-style ones, so text read from
// a file can never move the cursor, recolour or retitle the terminal. The
// one helper here that looks at a UTF-8 sequence (the two-byte C1 codes).
inline std::string terminal_safe(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      const auto c1 = static_cast<unsigned char>(s[++i]);
      out += "\\u{";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xF];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vumo::text
