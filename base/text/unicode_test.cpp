/*
 * Checks repair, validity, cut points and white-space trimming on hand-picked byte sequences,
 * written as hex escapes so that malformed input can be spelled out. Repair and validity share one
 * table: a text has to be valid exactly when repair leaves it unchanged.
 */
#include "base/text/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace vumo::text {
namespace {

constexpr std::string_view kMark = "\xEF\xBF\xBD";

// Lets a row state its number of invalid pieces as a plain count.
std::string marks(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kMark;
  return out;
}

// The number of marks is what matters. E2 82 could still have become a character and counts as one
// piece, but 80 cannot follow E0, so in E0 80 80 each byte stands alone and gives three marks.
TEST(Utf8, RepairReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string out;
  };
  // Literals are split where a hex digit follows an escape, as in "\x80" "b", or the escape would
  // swallow it. Texts with a NUL inside give their length.
  const Case cases[] = {
      {"valid text is kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"an interior NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a stray continuation byte", "a\x80" "b", "a" + marks(1) + "b"},
      {"a byte that never starts a sequence", "\xFF", marks(1)},
      {"UTF-16 with its byte-order mark", std::string("\xFF\xFEp\0", 4), marks(2) + std::string("p\0", 2)},
      {"a truncated two-byte sequence", "a\xC3", "a" + marks(1)},
      {"a truncated three-byte sequence is one mark", "\xE2\x82", marks(1)},
      {"a truncated sequence before text", "\xE2\x82" "a\x80", marks(1) + "a" + marks(1)},
      {"an overlong form: a mark per byte", "\xC0\xAF", marks(2)},
      {"an overlong three-byte form", "\xE0\x80\x80", marks(3)},
      {"a surrogate: a mark per byte", "\xED\xA0\x80", marks(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", marks(4)},
      {"a four-byte sequence cut short", "\xF0\x9F\x98" "!", marks(1) + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, CutPoints) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80";  // a, é, €, 😀, a stray byte
  // One entry per byte of the text. Characters start at 0, 1, 3 and 6, and a byte inside one maps
  // back to its start; the stray byte at 10 follows a complete character, so it is a cut of its
  // own.
  const std::size_t cuts[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10};
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(utf8_cut_point(text, i), cuts[i]) << i;
  EXPECT_EQ(utf8_cut_point(text, 99), text.size());
}

TEST(Utf8, EmptyTextIsValid) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_EQ(to_valid_utf8(""), "");
}

TEST(UnicodeWhitespace, TrimsEveryWhiteSpaceCharacterAndStopsAtAnythingElse) {
  // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and ASCII.
  const std::string spaces =
      " \t\n\v\f\r\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
      "\xE2\x81\x9F\xE3\x80\x80";
  // The space between "a" and "b" has to survive, as only the ends are trimmed.
  EXPECT_EQ(trim_whitespace(spaces + "a b" + spaces), "a b");
  EXPECT_EQ(trim_whitespace_start(spaces + "a "), "a ");
  EXPECT_EQ(trim_whitespace_end(" a" + spaces), " a");
  EXPECT_TRUE(is_blank(spaces));
  EXPECT_TRUE(is_blank(""));
  // Zero-width space (U+200B) and the byte-order mark are not white space.
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
  EXPECT_EQ(trim_whitespace("\xEF\xBB\xBF "), "\xEF\xBB\xBF");
  // An invalid byte is not white space either, at either end.
  EXPECT_EQ(trim_whitespace(" \x80 "), "\x80");
  // E3 80 is U+3000 without its last byte; cut short, it is no longer white space and stays.
  EXPECT_EQ(trim_whitespace_end("a\xE3\x80"), "a\xE3\x80");
}

}  // namespace
}  // namespace vumo::text
