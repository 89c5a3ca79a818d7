/*
 * Builds small GGUF headers in memory and checks how the parser decodes, skips and refuses values.
 * Bytes assembles the input, MemorySource feeds it to a Parser, and start() reads the fixed header
 * before a test asks for keys. For each pair the order is key, type, then value or skip, since
 * each call continues where the last one stopped.
 */
#include "base/gguf/gguf.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vumo::gguf {
namespace {

// Little-endian bytes of a header: magic, version 3, no tensors, `keys` pairs.
class Bytes {
 public:
  explicit Bytes(std::uint64_t keys) {
    data_ = "GGUF";
    put<std::uint32_t>(3);
    put<std::uint64_t>(0);
    put<std::uint64_t>(keys);
  }
  template <class T>
  Bytes& put(T v) {
    data_.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  Bytes& str(std::string_view s) {
    put<std::uint64_t>(s.size());
    data_.append(s);
    return *this;
  }
  // The view points into data_, so later appends may invalidate it; the tests finish building
  // before they take it.
  std::span<const std::uint8_t> span() const {
    return {reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size()};
  }
  std::size_t size() const { return data_.size(); }

 private:
  std::string data_;
};

Parsed<Counts> start(Parser& p) {
  EXPECT_TRUE(p.magic());
  EXPECT_TRUE(p.version());
  return p.counts();
}

TEST(GgufParser, DecodesValuesAndSkipsOthers) {
  Bytes b(3);
  // An array (9) of strings (8) with two elements of different lengths, so skipping has to read
  // each length.
  b.str("skipped").put<std::uint32_t>(9).put<std::uint32_t>(8).put<std::uint64_t>(2).str("a").str("bc");
  b.str("numbers").put<std::uint32_t>(9).put<std::uint32_t>(6).put<std::uint64_t>(2).put(0.5f).put(-2.0f);
  b.str("name").put<std::uint32_t>(8).str("tiny");
  MemorySource source(b.span());
  Parser p(source);
  ASSERT_EQ(start(p)->keys, 3u);
  EXPECT_EQ(*p.key(), "skipped");
  EXPECT_TRUE(p.skip(*p.type()));
  EXPECT_EQ(*p.key(), "numbers");
  EXPECT_EQ(p.value(*p.type())->as_number_array(), (std::vector<double>{0.5, -2.0}));
  EXPECT_EQ(*p.key(), "name");
  EXPECT_EQ(p.value(*p.type())->as_string(), "tiny");
  // Ending exactly at the last byte shows that the skipped array was passed over in full.
  EXPECT_EQ(source.offset(), b.size());
}

TEST(GgufParser, ATruncatedItemTellsHowFarItReaches) {
  Bytes b(1);
  b.str("blob").put<std::uint32_t>(8).put<std::uint64_t>(1000).str("only a little");
  MemorySource source(b.span());
  Parser p(source);
  ASSERT_TRUE(start(p));
  ASSERT_TRUE(p.key());
  ASSERT_TRUE(p.type());
  // The source stands at the string's 8-byte length, so its text starts 8 bytes further on. Only
  // 21 bytes follow, yet the reported end must cover all 1000.
  std::uint64_t string_start = source.offset() + 8;
  auto value = p.value(Type::String);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().fault, ParseError::Fault::Truncated);
  EXPECT_EQ(source.needed_end(), string_start + 1000);
}

TEST(GgufParser, TheDecodedArrayLimitLeavesSkippingAlone) {
  Bytes b(2);
  for (int i = 0; i < 2; ++i) {
    // An array of five one-byte elements: four come from this last 32-bit zero and the fifth from
    // the next line. Five is one more than the limit of 4 set below.
    b.str("k").put<std::uint32_t>(9).put<std::uint32_t>(0).put<std::uint64_t>(5).put<std::uint32_t>(0);
    b.put<std::uint8_t>(0);
  }
  Limits limits;
  limits.max_decoded_array = 4;
  MemorySource source(b.span());
  Parser p(source, limits);
  ASSERT_TRUE(start(p));
  ASSERT_TRUE(p.key());
  EXPECT_TRUE(p.skip(*p.type()));
  ASSERT_TRUE(p.key());
  auto value = p.value(*p.type());
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().fault, ParseError::Fault::Invalid);
}

}  // namespace
}  // namespace vumo::gguf
