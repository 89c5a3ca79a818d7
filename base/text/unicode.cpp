/*
 * Reads, repairs and trims UTF-8, classifies code points and maps case on top of ICU. Decoding
 * rests on U8_NEXT, which yields a negative value for a malformed sequence; next_code_point turns
 * that into U+FFFD, and decode_utf8, split_whitespace and the front trim are loops over it. The
 * validity check and the repair use the macro directly, as they need to see the error itself.
 * ICU's indexes are signed 32-bit numbers, so a text has to stay below 2 GiB.
 */
#include "base/text/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vumo::text {
// Needs `i` below s.size(), because the macro reads the byte at the index before it looks at the
// length. For the bytes E2 82 61 at 0 it returns U+FFFD and sets `i` to 2, so the next call reads
// the "a".
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  auto index = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(bytes, index, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(index);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    auto index = static_cast<std::int32_t>(i);
    UChar32 c;
    U8_NEXT(bytes, index, static_cast<std::int32_t>(s.size()), c);
    // The sign is tested rather than U+FFFD, since a text may hold a well-formed U+FFFD and still
    // be valid.
    if (c < 0) return false;
    i = static_cast<std::size_t>(index);
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  // Enough for valid text; repair can outgrow it, as one bad byte becomes the three of U+FFFD.
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto size = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < size;) {
    const std::int32_t start = i;
    UChar32 c;
    // On a malformed sequence ICU moves past its maximal subpart, at least one byte.
    U8_NEXT(bytes, i, size, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      // Copies the original bytes, i - start of them, instead of encoding `c` again.
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::size_t utf8_cut_point(std::string_view s, std::size_t i) {
  // The macro below reads the byte at the index, so the end has to be answered first; this covers
  // empty text too.
  if (i >= s.size()) return s.size();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  auto index = static_cast<std::int32_t>(i);
  // Moves back only when the byte continues a sequence: in E2 82 AC, index 2 goes to 0, while a
  // stray continuation byte keeps its own index.
  U8_SET_CP_START(bytes, 0, index);
  return static_cast<std::size_t>(index);
}

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
// Wider than decimal digits: the Roman numeral U+2167 (Nl) and the fraction U+00BD (No) count as
// well.
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // One element per byte is the upper bound, reached by ASCII, so the loop never reallocates.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(c), error);
  // Set for surrogates and for values above U+10FFFF, which have no UTF-8 form.
  if (error) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Maps the string as a whole in UTF-16, ICU's own form, so context counts: a capital sigma at the
// end of a word becomes the final sigma. The root locale keeps "I" lowering to "i" whatever the
// user's language.
std::string to_lower_full(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// One character may become several and the byte length may change: the ligature U+FB01, three
// bytes, becomes "FI", two bytes.
std::string to_upper_full(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The words are views into `s` and must not outlive its text. `start` is where the current word
// began, or npos between words: in " ab c" it is 1 when the space at 3 closes "ab".
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    if (is_whitespace(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that runs to the end has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string_view trim_whitespace_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    // Decodes through a copy of the index, so `i` still stands on the first character to keep when
    // the loop stops.
    if (!is_whitespace(next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_whitespace_end(std::string_view s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  auto end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    std::int32_t at = end;
    UChar32 c;
    // Steps `at` back over one whole sequence; `end` follows only if that was white space. A
    // malformed tail gives a negative value and ends the trim.
    U8_PREV(bytes, 0, at, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = at;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_whitespace(std::string_view s) { return trim_whitespace_end(trim_whitespace_start(s)); }

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace vumo::text
