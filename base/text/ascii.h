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

}  // namespace vumo::text
