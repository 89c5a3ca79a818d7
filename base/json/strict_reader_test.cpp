/*
 * Checks three stages in turn: text becomes a tree of nodes with places, nodes are described in
 * words, and a Reader turns nodes into typed records and enumerations. The Reader is run in two
 * dialects. Text reads nodes made by parse and ends its errors with a line and column, while Value
 * reads nodes made by from_value, which have no place to report. Most tests are tables of input
 * and exact message, so wording and columns are part of the contract. The helpers read_sample and
 * read_request pass failures out as text, so success and error share one comparison.
 */
#include "base/json/strict_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"

namespace vumo::json {
namespace {

// ---- Parsing -------------------------------------------------------------------

TEST(JsonParse, SyntaxErrorsAndTheirPlaces) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":1}{\"a\":1}", "trailing characters at line 1 column 8"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 5"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
      {"tru", "expected ident at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"// comment\n{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // ASSERT rather than EXPECT, because error() may be called only when the result holds no
    // value. A row that parses by mistake ends the test here and prints its text.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonParse, AcceptsWhitespaceAroundOneValueOnly) {
  EXPECT_TRUE(parse("{\"Feed\":null}\r\n").has_value());
  EXPECT_TRUE(parse(" \t[]\n").has_value());
}

TEST(JsonParse, NestingIsLimited) {
  // Builds depth opening brackets followed by as many closing ones, so nested(2) is [[]]. The
  // innermost array is empty but still counts as a level.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: 128 levels pass by default and 129 fail. The same holds for a limit
  // given in the options, where 3 levels pass under max_depth 3 and 4 do not.
  EXPECT_TRUE(parse(nested(128)).has_value());
  auto r = parse(nested(129));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
  EXPECT_TRUE(parse(nested(3), ParseOptions{.max_depth = 3}).has_value());
  EXPECT_FALSE(parse(nested(4), ParseOptions{.max_depth = 3}).has_value());
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    std::string text;
    Kind kind;
    double value;
  };
  // The kind follows the spelling first and the range second. A fraction or exponent gives Float
  // even for whole numbers such as 5.0, and an integer falls back to Float once it fits neither
  // 64-bit type. The last four rows sit on both sides of the largest unsigned and smallest signed
  // value. Minus zero is a Float because an integer could not keep its sign.
  const std::vector<Case> cases = {
      {"5", Kind::UInt, 5},
      {"-5", Kind::Int, -5},
      {"5.0", Kind::Float, 5},
      {"1e2", Kind::Float, 100},
      {"-0", Kind::Float, 0},
      {"18446744073709551615", Kind::UInt, 18446744073709551615.0},
      {"18446744073709551616", Kind::Float, 18446744073709551616.0},
      {"-9223372036854775808", Kind::Int, -9223372036854775808.0},
      {"-9223372036854775809", Kind::Float, -9223372036854775809.0},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->kind(), c.kind) << c.text;
    EXPECT_EQ(r->as_number(), c.value) << c.text;
  }
  // The table compares doubles, and 18446744073709551615 rounds to 18446744073709551616 as a
  // double, so it cannot show a lost last digit. Reading it back as an unsigned integer does. In
  // the same way, the next check looks at the sign bit because -0.0 == 0.0 is true.
  EXPECT_EQ(parse("18446744073709551615")->as_uint(), 18446744073709551615ull);
  EXPECT_TRUE(std::signbit(parse("-0")->as_float()));
}

// A place counts the bytes consumed on its line. A start is taken before the first byte of the
// value and an end after its last one. In the first text the number 22 fills columns 16 and 17, so
// it starts at 15, after the skipped space, and ends at 17.
TEST(JsonParse, KeepsMemberOrderRepeatsAndPlaces) {
  auto r = parse("{\"b\":1,\"a\":[1, 22],\"b\":\"x\\u00e9\"}");
  ASSERT_TRUE(r.has_value());
  const auto& m = r->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[2].value.as_string(), "x\xc3\xa9");
  // With a repeated key, find returns the first member, here the number 1 and not the later
  // string. Code that needs the last one has to walk members().
  EXPECT_EQ(r->find("b")->as_uint(), 1u);
  EXPECT_EQ(m[1].key_end, (Position{1, 10}));
  EXPECT_EQ(m[1].value.start, (Position{1, 11}));
  const Node& item = m[1].value.items()[1];
  EXPECT_EQ(item.start, (Position{1, 15}));
  EXPECT_EQ(item.end, (Position{1, 17}));
  EXPECT_EQ(m[1].value.end, (Position{1, 18}));
  EXPECT_EQ(r->end, (Position{1, 33}));

  auto lines = parse("[\n  true,\n  -12\n]");
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->items()[0].start, (Position{2, 2}));
  EXPECT_EQ(lines->items()[0].end, (Position{2, 6}));
  EXPECT_EQ(lines->items()[1].end, (Position{3, 5}));
  EXPECT_EQ(lines->end, (Position{4, 1}));
}

// ---- Descriptions ------------------------------------------------------------

TEST(JsonDescribe, ValuesAndNameLists) {
  // Descriptions become the "invalid type" and "invalid value" part of reader errors. Floats keep
  // a mark that tells them from integers, so 300.0 does not shrink to 300, and strings are shown
  // quoted and escaped. Arrays and objects are named without their contents.
  struct Case {
    Node node;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Node::null(), "null"},
      {Node::boolean(true), "boolean `true`"},
      {Node::uinteger(5), "integer `5`"},
      {Node::integer(-1), "integer `-1`"},
      {Node::floating(300.0), "floating point `300.0`"},
      {Node::floating(0.5), "floating point `0.5`"},
      {Node::floating(1e20), "floating point `1e20`"},
      {Node::string("say \"hi\"\n"), "string \"say \\\"hi\\\"\\n\""},
      {Node::array(), "sequence"},
      {Node::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.node), c.want);

  // The wording depends on the number of names: one stands alone, two are joined by "or", and
  // three get a "one of" prefix with commas.
  std::vector<std::string_view> one = {"Whisper"}, two = {"a", "b"}, three = {"top", "bottom", "none"};
  EXPECT_EQ(one_of(one), "`Whisper`");
  EXPECT_EQ(one_of(two), "`a` or `b`");
  EXPECT_EQ(one_of(three), "one of `top`, `bottom`, `none`");
}

// ---- Typed reading -----------------------------------------------------------

// A small record and an enumeration read the way the application's records
// are: through `record` and `variant`.
struct Sample {
  std::uint32_t a = 0;
  bool b = false;
  std::optional<std::string> c;
};

// The flag marks a field that must be present. Without it b and c may be missing and keep the
// defaults set in Sample. The order here matters twice: it gives the index passed to the callback
// in read_sample, and it is the order in which array elements are assigned.
constexpr FieldSpec kSampleFields[] = {{"a", true}, {"b"}, {"c"}};
constexpr RecordSpec kSample{"struct Sample", kSampleFields};

// The record call walks the node and hands over each known field by its index in kSampleFields, so
// the switch must be changed together with that table. A failed store returns its error through
// the callback. The half-filled record is then dropped, and the caller sees the error alone.
Result<Sample> read_sample(const Reader& r, const Node& node) {
  Sample out;
  auto s = r.record(node, kSample, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return store(r.integer<std::uint32_t>(v), out.a);
      case 1: return store(r.boolean(v), out.b);
      default: return store(r.optional(v, [&](const Node& n) { return r.string(n); }), out.c);
    }
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

// The "parse: " prefix keeps syntax errors apart from reading errors, so a row expecting a reader
// message cannot pass because the text itself was malformed.
std::string text_error(const std::string& text) {
  auto node = parse(text);
  if (!node) return "parse: " + node.error().text();
  auto r = read_sample(Reader(Dialect::Text), *node);
  return r ? "ok" : r.error().text();
}

// Goes through the JSON library's own parser, which throws on malformed text, so rows must be
// valid JSON. It also merges repeated keys before the reader sees them, which is why the duplicate
// field row exists for the text dialect alone.
std::string value_error(const std::string& text) {
  Node node = from_value(Value::parse(text));
  auto r = read_sample(Reader(Dialect::Value), node);
  return r ? "ok" : r.error().text();
}

TEST(JsonRecord, ReadsObjectsAndArrays) {
  auto node = parse("{\"c\":\"x\",\"B\":{\"deep\":[1,2]},\"a\":7}");
  ASSERT_TRUE(node.has_value());
  auto s = read_sample(Reader(Dialect::Text), *node);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->a, 7u);
  EXPECT_FALSE(s->b);  // "B" is not "b": skipped
  EXPECT_EQ(s->c, "x");

  // An array fills fields by position. Two elements are enough here because c, the one left over,
  // is not required.
  s = read_sample(Reader(Dialect::Text), *parse("[9, true]"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->a, 9u);
  EXPECT_TRUE(s->b);
  EXPECT_EQ(s->c, std::nullopt);
}

TEST(JsonRecord, ErrorTextsOfTheTextDialect) {
  struct Case {
    std::string text, error;
  };
  // The column tells which point an error is tied to. A bad value is reported at its end:
  // 4294967296 fills columns 15 to 24, giving 24. A duplicate is reported at the end of the second
  // key, column 10. A missing field is reported after the last member and before the closing
  // brace, column 9. Null is accepted for c, which is read as optional, but not for b, which may
  // be absent yet must be a boolean when present.
  const std::vector<Case> cases = {
      {"{\"a\":1}", "ok"},
      {"{\"a\":1,\"c\":null}", "ok"},
      {"{\"b\":true,\"a\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {"{\"a\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"{\"a\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {"{\"a\":1,\"a\":1}", "duplicate field `a` at line 1 column 10"},
      {"{\"b\":true}", "missing field `a` at line 1 column 9"},
      {"{\"a\":1,\"b\":null}", "invalid type: null, expected a boolean at line 1 column 15"},
      {"{\"a\":1,\"c\":5}", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Sample with 3 elements at line 1 column 1"},
      {"[1,true,null,5]", "trailing characters at line 1 column 14"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
}

TEST(JsonRecord, ErrorTextsOfTheValueDialect) {
  struct Case {
    std::string text, error;
  };
  // Surplus array elements are worded differently here: a length error with the full count, 4,
  // where the text dialect reports trailing characters at the first extra element. Three elements
  // match the three fields and pass.
  const std::vector<Case> cases = {
      {"{\"a\":1}", "ok"},
      {"[1,true,null,5]", "invalid length 4, expected fewer elements in array"},
      {"[1,true,null]", "ok"},
      {"{\"b\":true}", "missing field `a`"},
      {"{\"a\":300.0}", "invalid type: floating point `300.0`, expected u32"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << c.text;
}

TEST(JsonRecord, UnknownFieldsCanBeRefused) {
  // The third member turns an unknown key into an error. Specs that leave it out, such as kSample,
  // skip such keys together with whatever is nested below them.
  constexpr RecordSpec strict{"struct Sample", kSampleFields, true};
  Reader r(Dialect::Value);
  auto s = r.record(from_value(Value::parse("{\"a\":1,\"zz\":2}")), strict,
                    [](std::size_t, const Node&) -> Status { return {}; });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "unknown field `zz`, expected one of `a`, `b`, `c`");
}

// Request-like enumeration: a struct variant, a newtype variant and a unit
// variant.
constexpr std::string_view kRequestNames[] = {"Hello", "Load", "Feed"};
constexpr FieldSpec kHelloFields[] = {{"list_devices", true}};
constexpr RecordSpec kHello{"struct variant Request::Hello", kHelloFields};

// Builds the node by the route that belongs to the dialect, then reads both the same way. The node
// is declared outside the branches because the variant and its payload are used long after them.
// The text in got is returned only when the whole read succeeded, so a name set before a later
// failure does not leak out.
std::string read_request(Dialect dialect, const std::string& text) {
  Node node;
  if (dialect == Dialect::Text) {
    auto parsed = parse(text);
    if (!parsed) return "parse: " + parsed.error().text();
    node = std::move(*parsed);
  } else {
    node = from_value(Value::parse(text));
  }
  Reader r(dialect);
  std::string got;
  // The index is the position of the name in kRequestNames, so the cases must keep that order.
  // Each case picks the accessor for its shape: payload for named fields, newtype for a single
  // value, unit for none. That choice also selects the wording when a bare name is given, such as
  // "expected newtype variant" for Load.
  auto s = r.variant(node, kRequestNames, [&](const Variant& v) -> Status {
    switch (v.index) {
      case 0: {
        auto payload = r.payload(v);
        if (!payload) return std::unexpected(payload.error());
        bool list = false;
        // The first star unwraps the result, which was checked just above, and the second reaches
        // the node itself. The field index is ignored because kHello has one field.
        auto st = r.record(**payload, kHello, [&](std::size_t, const Node& f) -> Status {
          return store(r.boolean(f), list);
        });
        if (st) got = list ? "Hello(true)" : "Hello(false)";
        return st;
      }
      case 1: {
        auto payload = r.newtype(v);
        if (!payload) return std::unexpected(payload.error());
        std::uint64_t index = 0;
        auto st = store(r.integer<std::uint64_t>(**payload), index);
        if (st) got = "Load(" + std::to_string(index) + ")";
        return st;
      }
      default:
        got = "Feed";
        return r.unit(v);
    }
  });
  return s ? got : s.error().text();
}

TEST(JsonVariant, TextDialect) {
  struct Case {
    std::string text, want;
  };
  // A variant is either a bare name or an object with one member. Other shapes give the plain
  // "expected value" of the parser, not a type error. With two members the error falls at column
  // 12, the end of the first value null. Names are matched by exact case, so feed is unknown. A
  // unit variant may carry null but not an empty object, and a struct variant may also be given as
  // an array.
  const std::vector<Case> cases = {
      {"\"Feed\"", "Feed"},
      {"{\"Feed\":null}", "Feed"},
      {"{\"Feed\":{}}", "invalid type: map, expected unit at line 1 column 9"},
      {"\"Hello\"", "invalid type: unit variant, expected struct variant at line 1 column 7"},
      {"\"feed\"", "unknown variant `feed`, expected one of `Hello`, `Load`, `Feed` at line 1 column 6"},
      {"{\"nope\":1}", "unknown variant `nope`, expected one of `Hello`, `Load`, `Feed` at line 1 column 7"},
      {"{}", "expected value at line 1 column 2"},
      {"[]", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {"{\"Feed\":null,\"Load\":1}", "expected value at line 1 column 12"},
      {"{\"Load\":0}", "Load(0)"},
      {"{\"Load\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {"{\"Load\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
      {"\"Load\"", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {"{\"Hello\":{\"extra\":[1],\"list_devices\":true}}", "Hello(true)"},
      {"{\"Hello\":[false]}", "Hello(false)"},
      {"{\"Hello\":{}}", "missing field `list_devices` at line 1 column 10"},
      {"{\"Hello\":[]}",
       "invalid length 0, expected struct variant Request::Hello with 1 element at line 1 column 10"},
      {"{\"Hello\":[true,false]}", "trailing characters at line 1 column 16"},
      {"{\"Hello\":5}", "invalid type: integer `5`, expected struct variant Request::Hello at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_request(Dialect::Text, c.text), c.want) << c.text;
}

TEST(JsonVariant, ValueDialect) {
  struct Case {
    std::string text, want;
  };
  // The count of keys is checked before any name is looked up, so an empty map and a map with two
  // known names get the same message. Numbers and null get a type error here, unlike in the text
  // dialect.
  const std::vector<Case> cases = {
      {"\"Feed\"", "Feed"},
      {"{\"Feed\":null}", "Feed"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"Feed\":null,\"Hello\":null}", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"{\"Feed\":1}", "invalid type: integer `1`, expected unit"},
      {"\"Dark\"", "unknown variant `Dark`, expected one of `Hello`, `Load`, `Feed`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_request(Dialect::Value, c.text), c.want) << c.text;

  Reader r(Dialect::Value);
  constexpr std::string_view two[] = {"light", "dark"};
  // Reads a bare name and returns its index in the given list, so dark is 1.
  EXPECT_EQ(r.unit_variant(Node::string("dark"), two).value(), 1u);
  EXPECT_EQ(r.unit_variant(Node::string("Dark"), two).error().text(),
            "unknown variant `Dark`, expected `light` or `dark`");
}

TEST(JsonPlainValues, IntegerRangesFloatsAndContainers) {
  Reader r(Dialect::Value);
  // The target type sets the range, and a whole number outside it is an invalid value, while a
  // boolean is an invalid type. The pairs sit at the edges: 65535 and 65536 for u16, or
  // -2147483649, one below the smallest i32.
  EXPECT_EQ(r.integer<std::uint16_t>(Node::uinteger(65535)).value(), 65535);
  EXPECT_EQ(r.integer<std::uint16_t>(Node::uinteger(65536)).error().text(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(r.integer<std::int32_t>(Node::integer(-5)).value(), -5);
  EXPECT_EQ(r.integer<std::int32_t>(Node::uinteger(3000000000)).error().text(),
            "invalid value: integer `3000000000`, expected i32");
  EXPECT_EQ(r.integer<std::int32_t>(Node::integer(-2147483649LL)).error().text(),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(r.integer<std::int64_t>(Node::integer(INT64_MIN)).value(), INT64_MIN);
  // The second argument replaces the type name in the message and leaves the accepted range alone,
  // so -1 is refused as for u64 but reported as usize.
  EXPECT_EQ(r.integer<std::uint64_t>(Node::integer(-1), "usize").error().text(),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(r.integer<std::uint64_t>(Node::boolean(true)).error().text(),
            "invalid type: boolean `true`, expected u64");

  // Integers are accepted where a float is wanted, though 300.0 is refused where an integer is
  // wanted. The double 0.1 must narrow to exactly 0.1f.
  EXPECT_EQ(r.f32(Node::uinteger(1)).value(), 1.0f);
  EXPECT_EQ(r.f64(Node::integer(-2)).value(), -2.0);
  EXPECT_EQ(r.f32(Node::floating(0.1)).value(), 0.1f);
  EXPECT_EQ(r.f32(Node::string("x")).error().text(), "invalid type: string \"x\", expected f32");

  // One bad element fails the whole sequence with the error of that element, and no shorter list
  // is returned. Null is not taken as an empty list.
  auto strings = [&](const Node& n) { return r.sequence(n, [&](const Node& e) { return r.string(e); }); };
  EXPECT_EQ(strings(from_value(Value::parse("[\"a\",\"b\"]"))).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(strings(from_value(Value::parse("[\"a\",1]"))).error().text(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(strings(Node::null()).error().text(), "invalid type: null, expected a sequence");

  // A map visits repeated keys in order, so inserting keeps the later value.
  std::map<std::string, std::uint64_t> sizes;
  auto text = parse("{\"F16\":1,\"Q8_0\":2,\"F16\":3}");
  ASSERT_TRUE(text.has_value());
  Reader t(Dialect::Text);
  // Unlike record, map does not refuse a repeated key, so F16 is stored as 1 and then overwritten
  // with 3. The key arrives as a view and is copied into a string before it is kept.
  auto s = t.map(*text, [&](std::string_view k, const Node& v) -> Status {
    auto n = t.integer<std::uint64_t>(v);
    if (!n) return std::unexpected(n.error());
    sizes[std::string(k)] = *n;
    return {};
  });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(sizes["F16"], 3u);
  // The reader uses the text dialect, yet the message has no line and column, because a node built
  // in code was never given a place.
  EXPECT_EQ(t.map(Node::array(), [](std::string_view, const Node&) -> Status { return {}; }).error().text(),
            "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace vumo::json
