#include "llm_client/text.h"

#include <cstdint>

namespace vumo::llm {

namespace {

// Decodes the code point that starts at `pos`; sets `len` to its byte length.
// Malformed sequences decode as one byte that is not white space.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  std::uint8_t lead = b(0);
  len = 1;
  if (lead < 0x80) return lead;
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (need == 0 || pos + need > s.size()) return 0xFFFD;
  char32_t c = lead & (0xFF >> (need + 1));
  for (std::size_t i = 1; i < need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b(i) & 0x3F);
  }
  len = need;
  return c;
}

// Byte length of the white space code point that ends at `end`, or 0.
std::size_t white_space_ending_at(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // Step back over continuation bytes to the lead byte (at most 3 of them).
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t len = 0;
  char32_t c = decode_at(s, start, len);
  if (start + len != end) return 0;
  return is_unicode_white_space(c) ? len : 0;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_white_space(decode_at(text, pos, len))) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t len = white_space_ending_at(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view strip_think_tags(std::string_view text) {
  constexpr std::string_view open = "<think>";
  constexpr std::string_view close = "</think>";
  std::string_view working = trim_start(text);
  if (!working.starts_with(open)) return text;
  std::string_view rest = working.substr(open.size());
  std::size_t at = rest.find(close);
  if (at == std::string_view::npos) return text;
  return trim_start(rest.substr(at + close.size()));
}

}  // namespace vumo::llm
