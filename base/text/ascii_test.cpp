#include "base/text/ascii.h"

#include <gtest/gtest.h>

namespace vumo::text {
namespace {

TEST(AsciiText, TrimTakesOnlyAsciiWhiteSpaceFromTheEnds) {
  EXPECT_EQ(trim_ascii_whitespace(" \t\r\n\v\fabc d\n"), "abc d");
  EXPECT_EQ(trim_ascii_whitespace("   "), "");
  EXPECT_EQ(trim_ascii_whitespace(""), "");
  // A no-break space (U+00A0) is not ASCII white space and stays.
  EXPECT_EQ(trim_ascii_whitespace("\xC2\xA0x "), "\xC2\xA0x");
}

TEST(AsciiText, ReplaceAllDoesNotRevisitReplacedText) {
  EXPECT_EQ(replace_all("models/org/name", "/", "--"), "models--org--name");
  EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(replace_all("\"etag\"", "\"", ""), "etag");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");  // would never end if an empty pattern were searched
}

TEST(AsciiText, TerminalSafeEscapesEveryControlCharacter) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"Plain Model v2", "Plain Model v2"},
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
      {"line\nbreak\ttab\r", "line\\x0abreak\\x09tab\\x0d"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xC2\x9B" "2J", "csi\\u{9b}2J"},                  // C1 control
      {"caf\xC3\xA9 \xC2\xA0\xE2\x9C\x93", "caf\xC3\xA9 \xC2\xA0\xE2\x9C\x93"},  // printable UTF-8 stays
      {"cut\xC2", "cut\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vumo::text
