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

}  // namespace
}  // namespace vumo::text
