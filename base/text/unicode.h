// Unicode text over UTF-8 strings, backed by ICU: validity checks and
// repair, code points, character classes, full case mappings and Unicode
// white space. Bytes that are not UTF-8 read as U+FFFD.
//
// Invalid UTF-8 is judged as the Unicode standard and the WHATWG decoder do
// (no overlong forms, no surrogates, nothing above U+10FFFF), and each
// maximal invalid subpart becomes one U+FFFD, as the usual lossy decoders do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vumo::text {

// The Unicode White_Space property.
bool is_whitespace(char32_t c);
// The Unicode Alphabetic property (ASCII letters included).
bool is_alphabetic(char32_t c);
// A numeric character: general category Nd, Nl or No.
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
// The Unicode Uppercase property.
bool is_uppercase(char32_t c);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD (one per maximal invalid
// subpart); valid text comes back unchanged.
std::string to_valid_utf8(std::string_view s);

// The largest index not above `i` that does not fall inside a well-formed
// sequence: where `s` may be cut without splitting a character. `s.size()`
// for any `i` beyond the end.
std::size_t utf8_cut_point(std::string_view s, std::size_t i);

// The code point at byte `i` of a UTF-8 text; moves `i` past it. A malformed
// sequence reads as U+FFFD and `i` moves past its maximal invalid subpart, so
// a writer that appends what this returns repairs text as `to_valid_utf8`.
char32_t next_code_point(std::string_view s, std::size_t& i);

// The code points of a UTF-8 text.
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

// Full, locale-independent case mappings ("ß" upper-cases to "SS").
std::string to_lower_full(std::string_view s);
std::string to_upper_full(std::string_view s);

// The text split at Unicode whitespace, without empty words.
std::vector<std::string_view> split_whitespace(std::string_view s);

// The text without leading and trailing Unicode whitespace; the `_start` and
// `_end` forms trim one side only. Views into the argument.
std::string_view trim_whitespace(std::string_view s);
std::string_view trim_whitespace_start(std::string_view s);
std::string_view trim_whitespace_end(std::string_view s);

// True when the text is empty or Unicode whitespace alone.
inline bool is_blank(std::string_view s) { return trim_whitespace_start(s).empty(); }

// Words joined with single spaces.
std::string join_words(const std::vector<std::string>& words);

}  // namespace vumo::text
