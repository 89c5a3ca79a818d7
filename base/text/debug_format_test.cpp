/*
 * Pins the exact text that the debug formatters produce for durations, floating-point numbers,
 * strings, optionals and records. Most of the checks walk a table of inputs with the wanted text,
 * and since they use EXPECT rather than ASSERT, one bad row does not hide the rows after it. The
 * record builders are driven as chains that end in finish().
 */
#include "base/text/debug_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vumo::text {
namespace {

using namespace std::chrono_literals;

// The unit is the largest of ns, µs, ms and s that leaves a whole part of at least one; nothing
// goes above seconds, so an hour stays 3600s. A negative duration prints as zero.
TEST(DebugFormat, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    // Number of decimals; empty asks for just the digits the value needs, as in 1205300ns giving
    // 1.2053ms.
    std::optional<int> precision;
    std::string want;
  };
  // The unit is chosen before rounding: 999999999ns is below one second, so with three decimals it
  // rounds up to 1000.000ms and not to 1.000s.
  const std::vector<Case> cases = {
      {0ns, {}, "0ns"},
      {999ns, {}, "999ns"},
      {1us, {}, "1\u00b5s"},
      {250us, {}, "250\u00b5s"},
      {1500ns, {}, "1.5\u00b5s"},
      {1500us, {}, "1.5ms"},
      {1205300ns, {}, "1.2053ms"},
      {182400us, {}, "182.4ms"},
      {1250ms, {}, "1.25s"},
      {30s, {}, "30s"},
      {2s + 1ns, {}, "2.000000001s"},
      {3600s, {}, "3600s"},
      {-5ms, {}, "0ns"},
      // With a precision: padded and rounded half up, carrying over.
      {1500us, 2, "1.50ms"},
      {1999500ns, 2, "2.00ms"},
      {1234567ns, 0, "1ms"},
      {1500us, 0, "2ms"},
      {999999999ns, 3, "1000.000ms"},
      {5ns, 2, "5.00ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_duration(c.d, c.precision), c.want) << c.d.count() << "ns";
  }
  // A floating-point count of seconds is accepted too, and must show no binary noise from the
  // double.
  EXPECT_EQ(debug_duration(std::chrono::duration<double>(0.0015)), "1.5ms");
}

// In the debug form a whole number keeps a ".0", and the rows from 1e16 up and from 1e-5 down take
// an exponent. The display form does neither and writes all the zeros out.
TEST(DebugFormat, Floats) {
  struct Case {
    double v;
    std::string debug, display;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {1.0, "1.0", "1"},
      {300.0, "300.0", "300"},
      {0.5, "0.5", "0.5"},
      {0.1, "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {1.5e20, "1.5e20", "150000000000000000000"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-5", "0.00001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  // Texts are compared, not numbers, so the NaN row can match and -0.0 is told from 0.0.
  for (const auto& c : cases) {
    EXPECT_EQ(debug_f64(c.v), c.debug) << c.debug;
    EXPECT_EQ(display_f64(c.v), c.display) << c.display;
  }
  // A float keeps its own shortest digits instead of the widened double's.
  EXPECT_EQ(debug_f32(0.1f), "0.1");
  // Widening keeps the float's binary value, about 0.10000000149, and a double needs all these
  // digits to identify it.
  EXPECT_EQ(debug_f64(static_cast<double>(0.1f)), "0.10000000149011612");
  // This is 2^24: the neighbouring floats lie 1 below and 2 above, so all eight digits are needed.
  EXPECT_EQ(display_f32(16777216.0f), "16777216");
  EXPECT_EQ(debug_f32(1e-5f), "1e-5");
  EXPECT_EQ(debug_f32(0.95f), "0.95");
}

TEST(DebugFormat, ShortestDecimalParts) {
  auto d = shortest_decimal(12.5);
  EXPECT_FALSE(d.negative);
  EXPECT_EQ(d.digits, "125");
  EXPECT_EQ(d.point, 2);
  // The f suffix matters: these are the shortest digits for a float, and the same value widened to
  // double would need more.
  d = shortest_decimal(-0.00123f);
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(d.digits, "123");
  EXPECT_EQ(d.point, -2);
  d = shortest_decimal(0.0);
  EXPECT_EQ(d.digits, "0");
  EXPECT_EQ(d.point, 1);
}

TEST(DebugFormat, QuotedStrings) {
  struct Case {
    std::string in, want;
  };
  // The row with a NUL gives its length, because a plain literal would end there. Literals are
  // split before an "a" that follows a hex escape, which would otherwise take it as one more
  // digit.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\r\n", "\"tab\\there\\r\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"it's", "\"it's\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      // Each maximal invalid piece is one U+FFFD: a sequence cut short is
      // one, an overlong form or a surrogate one per byte.
      {"\xE2\x82" "a\xF0\x9F\x98!", "\"\xef\xbf\xbd" "a\xef\xbf\xbd!\""},
      {"\xC0\xAF\xED\xA0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"C:\\Users\\me", "\"C:\\\\Users\\\\me\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.want) << c.in;
}

TEST(DebugFormat, OptionalsAndRecords) {
  EXPECT_EQ(debug_optional(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(debug_optional(std::optional<int>()), "None");
  EXPECT_EQ(debug_optional(std::optional<std::string>("en")), "Some(\"en\")");
  EXPECT_EQ(debug_optional(std::optional<bool>(true)), "Some(true)");
  // The second argument replaces the default formatter, so 100 is doubled before it is printed.
  EXPECT_EQ(debug_optional(std::optional<std::uint64_t>(100), [](auto v) { return std::to_string(v * 2); }),
            "Some(200)");

  // Without fields a struct or tuple is its bare name, whereas an empty list or map keeps its
  // brackets.
  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
  EXPECT_EQ(DebugStruct("SizeMismatch").field("expected", "100").field("received", "50").finish(),
            "SizeMismatch { expected: 100, received: 50 }");
  EXPECT_EQ(DebugTuple("Cancelled").finish(), "Cancelled");
  // Field text is inserted as given, so a string has to pass through debug_str first to get its
  // quotes.
  EXPECT_EQ(DebugTuple("IoError").field(debug_str("disk full")).finish(), "IoError(\"disk full\")");
  EXPECT_EQ(DebugList().finish(), "[]");
  EXPECT_EQ(DebugList().entry("1").entry("2").finish(), "[1, 2]");
  EXPECT_EQ(DebugMap().finish(), "{}");
  EXPECT_EQ(DebugMap().entry(debug_str("a"), "1").entry(debug_str("b"), "None").finish(),
            "{\"a\": 1, \"b\": None}");
}

}  // namespace
}  // namespace vumo::text
