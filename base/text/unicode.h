// Unicode character classes and case mappings the text clean-up works with,
// over UTF-8 strings. Bytes that are not UTF-8 read as U+FFFD.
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

// The code point at byte `i` of a UTF-8 text; moves `i` past it. A malformed
// sequence reads as U+FFFD.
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

// The text without leading and trailing Unicode whitespace.
std::string_view trim_whitespace(std::string_view s);

// Words joined with single spaces.
std::string join_words(const std::vector<std::string>& words);

}  // namespace vumo::text
