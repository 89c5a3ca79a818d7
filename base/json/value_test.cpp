#include "base/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/json/number_format.h"

namespace vumo::json {
namespace {

TEST(JsonNumbers, ShortestRoundTripForms) {
  struct Case {
    double v;
    std::string want;
  };
  const std::vector<Case> f64 = {
      {0.0, "0.0"},      {-0.0, "-0.0"},      {1.0, "1.0"},     {300.0, "300.0"},
      {0.5, "0.5"},      {0.1, "0.1"},        {-2.75, "-2.75"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},    {1.5e20, "1.5e20"},  {1e-5, "0.00001"}, {1e-6, "1e-6"},
      {1.2345e-7, "1.2345e-7"}, {123456.789, "123456.789"},
  };
  for (const auto& c : f64) EXPECT_EQ(format_f64(c.v), c.want);

  struct FCase {
    float v;
    std::string want;
  };
  const std::vector<FCase> f32 = {
      {0.1f, "0.1"},          {0.95f, "0.95"},  {1.0f, "1.0"},         {16777216.0f, "16777216.0"},
      {1e13f, "1e13"},        {1e12f, "1000000000000.0"},
      {1e-6f, "0.000001"},    {1e-7f, "1e-7"},  {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : f32) EXPECT_EQ(format_f32(c.v), c.want);
  EXPECT_EQ(format_f64(std::nan("")), "NaN");

  // Every f32 text reads back as the same float.
  for (float v : {0.1f, 0.3f, 1.0f / 3.0f, 123.456f, 1e-30f, 7e22f}) {
    EXPECT_EQ(std::strtof(format_f32(v).c_str(), nullptr), v) << format_f32(v);
  }
}

TEST(JsonWrite, CompactAndPretty) {
  OrderedValue v = OrderedValue::object();
  v["zeta"] = 1;
  v["alpha"] = OrderedValue::array({true, nullptr, -3, 2.5});
  v["empty_list"] = OrderedValue::array();
  v["empty_map"] = OrderedValue::object();
  v["text"] = "caf\xc3\xa9 \"q\" \\ \n\t\x1f\x7f";
  EXPECT_EQ(write(v),
            "{\"zeta\":1,\"alpha\":[true,null,-3,2.5],\"empty_list\":[],\"empty_map\":{},"
            "\"text\":\"caf\xc3\xa9 \\\"q\\\" \\\\ \\n\\t\\u001f\x7f\"}");
  EXPECT_EQ(write(OrderedValue::parse("{\"a\":[1,{\"b\":null}],\"c\":{}}"), Style::Pretty),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {}\n}");

  // Plain values keep keys in byte order.
  Value sorted = Value::object();
  sorted["b"] = 1;
  sorted["B"] = 2;
  sorted["a"] = 3;
  EXPECT_EQ(write(sorted), "{\"B\":2,\"a\":3,\"b\":1}");
}

TEST(JsonWrite, FloatsAndBadText) {
  Value v = Value::array();
  v.push_back(f32_value(0.1f));
  v.push_back(f32_value(std::numeric_limits<float>::infinity()));
  v.push_back(1e20);
  v.push_back(std::nan(""));
  v.push_back(300.0);
  v.push_back(static_cast<double>(0.1f));
  EXPECT_EQ(write(v), "[0.1,null,1e20,null,300.0,0.10000000149011612]");
}

// Text that is no UTF-8 is repaired as everywhere else in the program: each
// maximal invalid piece becomes one U+FFFD, in values and keys alike.
TEST(JsonWrite, EachMaximalInvalidPieceBecomesOneReplacementCharacter) {
  const std::string mark = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ok\xff", "ok" + mark},
      {"\xE2\x82" "a", mark + "a"},                 // a three-byte sequence cut short
      {"\xF0\x9F\x98!", mark + "!"},               // a four-byte sequence cut short
      {"\xC0\xAF", mark + mark},                    // an overlong form starts nothing
      {"\xED\xA0\x80", mark + mark + mark},        // a surrogate
      {"caf\xC3\xA9 \xEF\xBF\xBD", "caf\xC3\xA9 " + mark},  // valid text, a real U+FFFD too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), "\"" + c.out + "\"") << c.in;
    Value keyed = Value::object();
    keyed[c.in] = 1;
    EXPECT_EQ(write(keyed), "{\"" + c.out + "\":1}") << c.in;
  }
}

TEST(JsonValueBridge, NodesFromValuesAndBack) {
  Value v = Value::parse("{\"b\":[1,-2,2.5,\"s\",null,true],\"a\":{}}");
  Node n = from_value(v);
  ASSERT_EQ(n.kind(), Kind::Object);
  ASSERT_EQ(n.members().size(), 2u);
  EXPECT_EQ(n.members()[0].key, "a");  // byte order
  const auto& items = n.members()[1].value.items();
  EXPECT_EQ(items[0].kind(), Kind::UInt);
  EXPECT_EQ(items[1].kind(), Kind::Int);
  EXPECT_EQ(items[2].kind(), Kind::Float);
  EXPECT_FALSE(n.start.known());
  EXPECT_EQ(to_value(n), v);

  // A value built from a signed non-negative integer is still an unsigned node.
  EXPECT_EQ(from_value(Value(5)).kind(), Kind::UInt);

  auto parsed = parse("{\"k\":1,\"k\":2}");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_value(*parsed), Value::parse("{\"k\":2}"));
}

}  // namespace
}  // namespace vumo::json
