/*
 * Checks read_gguf_metadata against GGUF files built on the spot. Well-formed files come from
 * gguf::Writer through written(), while RawGguf assembles header and pairs byte by byte for broken
 * input and exact sizes. Either way the fixture puts the bytes into its temporary folder and the
 * test reads them back by path. Some tests also pass a vector that collects the buffer size of
 * each read pass, which shows how far the reader had to look. A null result (file refused) and a
 * record with empty fields (file accepted) are different outcomes, and the tests keep them apart.
 */
#include "managers/model/gguf_metadata.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/model_fixtures.h"

namespace vumo::model {
namespace {

using namespace vumo::model::testing;

// Raw GGUF bytes, for files the writer refuses to make (bad versions,
// repeated keys, broken lengths).
class RawGguf {
 public:
  // The header is 24 bytes: 4 of magic, 4 of version, 8 of tensor count and 8 of pair count, so
  // the pair count starts at offset 16. The count is only a claim; nothing ties it to the pairs
  // appended later, which lets a test make the two disagree.
  explicit RawGguf(std::uint32_t version = 3, std::uint64_t count = 0) {
    bytes_ = "GGUF";
    u32(version);
    u64(0);  // tensors
    u64(count);
  }
  RawGguf& u8(std::uint8_t v) { return put(v); }
  RawGguf& u16(std::uint16_t v) { return put(v); }
  RawGguf& u32(std::uint32_t v) { return put(v); }
  RawGguf& u64(std::uint64_t v) { return put(v); }
  // A GGUF string is a 64-bit byte length followed by the bytes, without a terminator. Calling
  // u64() alone where a string belongs therefore gives a length with nothing behind it.
  RawGguf& str(std::string_view s) {
    u64(s.size());
    bytes_.append(s);
    return *this;
  }
  // Writes only the key and its type tag; the caller must append a value of matching layout. For
  // an array that is the element type as u32, the element count as u64, then the elements.
  RawGguf& key(std::string_view k, gguf::Type t) {
    str(k);
    return u32(static_cast<std::uint32_t>(t));
  }
  RawGguf& set_count(std::uint64_t count) {
    std::memcpy(bytes_.data() + 16, &count, 8);
    return *this;
  }
  RawGguf& raw(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  // Copies the value as it lies in memory, so the width of T decides how many bytes are written.
  // Callers go through u8() to u64(), which fix that width.
  template <class T>
  RawGguf& put(T v) {
    bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  std::string bytes_;
};

class GgufReaderTest : public ::testing::Test {
 protected:
  // With the default name each call writes to the same path, so a test has to read one file before
  // it makes the next.
  fs::path file(const std::string& bytes, std::string name = "m.gguf") {
    fs::path p = dir_.path() / name;
    write_file(p, bytes);
    return p;
  }
  fs::path written(const std::function<void(gguf::Writer&)>& fill, std::uint32_t version = 3) {
    fs::path p = dir_.path() / "w.gguf";
    gguf::Writer w;
    w.set_version(version);
    fill(w);
    auto ok = w.write(p);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a path.
    EXPECT_TRUE(ok.has_value());
    return p;
  }
  TempDir dir_;
};

// The float array sits between wanted keys and has to be skipped by its size, 100 times 4 bytes.
// The flags arrive in three types: a BOOL, a UINT32 of 0 that reads as false, and an INT8 of -1
// that reads as true because it is not zero.
TEST_F(GgufReaderTest, AllSevenKeysFromAWrittenFile) {
  auto p = written([](gguf::Writer& w) {
    w.set_string("general.architecture", "whisper");
    w.set_f32_array("tokenizer.scores", std::vector<float>(100, 0.5f));
    w.set_string("general.name", "Tiny Whisper");
    w.set_string_array("general.languages", {"en", "zh-Hans"});
    w.set_string("stt.variant", "tiny");
    w.set_bool("stt.capability.streaming", true);
    w.set_u32("stt.capability.translate", 0);
    w.set("stt.capability.lang_detect", gguf::Value::i8(-1));
    w.add_blob("weights", std::vector<std::uint8_t>(1000, 7));
  });
  std::vector<std::size_t> passes;
  auto m = read_gguf_metadata(p, &passes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Tiny Whisper");
  EXPECT_EQ(m->architecture, "whisper");
  EXPECT_EQ(m->variant, "tiny");
  EXPECT_EQ(m->languages, (std::vector<std::string>{"en", "zh-Hans"}));
  EXPECT_EQ(m->streaming, true);
  EXPECT_EQ(m->translate, false);
  EXPECT_EQ(m->lang_detect, true);
  EXPECT_FALSE(m->unrecognized_architecture);
  // The recorded size is that of the buffer, not of the file: this file is far smaller than 64
  // KiB, yet the one pass counts as 64 KiB.
  EXPECT_EQ(passes, std::vector<std::size_t>{64 * 1024});
}


TEST_F(GgufReaderTest, StopsOnceAllSevenKeysAreSeen) {
  // Nine pairs are claimed but only seven are sound. Reading an eighth would take eight 0xff bytes
  // as a key length and fail the whole file, so a result proves that the reader stopped.
  RawGguf g(3, 9);
  g.key("general.architecture", gguf::Type::String).str("parakeet");
  g.key("general.name", gguf::Type::String).str("P");
  // Element type 8 is STRING. An array of no strings gives an empty list, which differs from the
  // missing value that a wrong type gives.
  g.key("general.languages", gguf::Type::Array).u32(8).u64(0);
  g.key("stt.variant", gguf::Type::String).str("v");
  g.key("stt.capability.streaming", gguf::Type::Bool).u8(0);
  g.key("stt.capability.translate", gguf::Type::Bool).u8(1);
  g.key("stt.capability.lang_detect", gguf::Type::U8).u8(2);
  g.raw(std::string(64, '\xff'));  // damaged pairs after the last wanted key
  auto m = read_gguf_metadata(file(g.bytes()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->languages, std::vector<std::string>{});
  EXPECT_EQ(m->streaming, false);
  EXPECT_EQ(m->translate, true);
  EXPECT_EQ(m->lang_detect, true);
}

TEST_F(GgufReaderTest, HeaderRulesThatGiveNothing) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string bad_magic = RawGguf(3).bytes();
  bad_magic[0] = 'X';
  // The numeric cases sit one past a limit: 1,000,000 pairs, 16,777,216 array elements (2^24) and
  // 67,108,864 string bytes (64 MiB). The "length overflow" array has exactly the allowed element
  // count, but its UINT64 elements need 16,777,216 times 8 bytes, or 128 MiB, far beyond the 16
  // MiB that the reader will look at.
  std::vector<Case> cases{
      {"version 1", RawGguf(1).bytes()},
      {"version 4", RawGguf(4).bytes()},
      {"bad magic", bad_magic},
      {"shorter than 24 bytes", RawGguf(3).bytes().substr(0, 23)},
      {"too many pairs", RawGguf(3, 1'000'001).bytes()},
      {"claims more pairs than it holds", RawGguf(3, 2).key("a", gguf::Type::U8).u8(1).bytes()},
      {"unknown value type", RawGguf(3, 1).key("x", gguf::Type{13}).bytes()},
      {"nested array", RawGguf(3, 1).key("x", gguf::Type::Array).u32(9).u64(1).bytes()},
      {"unknown array element type", RawGguf(3, 1).key("x", gguf::Type::Array).u32(13).u64(0).bytes()},
      {"array too long", RawGguf(3, 1).key("x", gguf::Type::Array).u32(0).u64(16'777'217).bytes()},
      {"string too long", RawGguf(3, 1).key("x", gguf::Type::String).u64(67'108'865).bytes()},
      {"key too long", RawGguf(3, 1).u64(67'108'865).bytes()},
      {"length overflow", RawGguf(3, 1).key("x", gguf::Type::Array).u32(10).u64(16'777'216).bytes()},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_gguf_metadata(file(c.bytes))) << c.what;
  EXPECT_FALSE(read_gguf_metadata(dir_.path() / "missing.gguf"));
}

TEST_F(GgufReaderTest, AMillionPairsIsTheLimit) {
  // The seven wanted keys come first, so the reader stops before the count
  // would matter; only the count check itself decides.
  auto with_count = [](std::uint64_t count) {
    RawGguf g(3, count);
    g.key("general.architecture", gguf::Type::String).str("whisper");
    g.key("general.name", gguf::Type::String).str("n");
    g.key("general.languages", gguf::Type::Array).u32(8).u64(0);
    g.key("stt.variant", gguf::Type::String).str("v");
    g.key("stt.capability.streaming", gguf::Type::Bool).u8(1);
    g.key("stt.capability.translate", gguf::Type::Bool).u8(1);
    g.key("stt.capability.lang_detect", gguf::Type::Bool).u8(1);
    return g.bytes();
  };
  EXPECT_TRUE(read_gguf_metadata(file(with_count(1'000'000))));
  EXPECT_FALSE(read_gguf_metadata(file(with_count(1'000'001))));
}

TEST_F(GgufReaderTest, ArchitecturesOfThisEngine) {
  struct Case {
    const char* architecture;
    bool recognised;
  } cases[] = {{"pocketsphinx", true}, {"whisper", true}, {"silero_vad", false}, {"fixture", false}};
  // An architecture outside the list still gives a record; only the flag changes.
  for (const auto& c : cases) {
    auto p = written([&](gguf::Writer& w) { w.set_string("general.architecture", c.architecture); });
    auto m = read_gguf_metadata(p);
    ASSERT_TRUE(m);
    EXPECT_EQ(!m->unrecognized_architecture, c.recognised) << c.architecture;
  }
}

TEST_F(GgufReaderTest, AFileWithoutWantedKeysIsAnUnrecognisedRecord) {
  auto p = written([](gguf::Writer& w) { w.set_u32("other.key", 1); });
  auto m = read_gguf_metadata(p);
  ASSERT_TRUE(m);
  // Equal to a default-constructed record: no field is set and the architecture counts as
  // unrecognized. The file itself is valid, so the result is not empty.
  EXPECT_EQ(*m, GgufMetadata{});
  EXPECT_TRUE(m->unrecognized_architecture);
}

TEST_F(GgufReaderTest, WrongTypesLeaveOnlyTheirFieldOut) {
  auto p = written(
      [](gguf::Writer& w) {
        // A name stored as a number is dropped without spoiling the other fields. The file is
        // written as version 2, so this also covers the older accepted version.
        w.set_u32("general.name", 5);
        w.set_string("general.architecture", "Whisper");
        w.set("general.languages",
              gguf::Value::array(gguf::Type::String, {gguf::Value::string("en")}));  // fine
        w.set_string("stt.variant", "x");
      },
      2);
  auto m = read_gguf_metadata(p);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->name);
  EXPECT_EQ(m->variant, "x");
  EXPECT_EQ(m->languages, std::vector<std::string>{"en"});
  EXPECT_TRUE(m->unrecognized_architecture);  // architectures compare case-sensitively

  RawGguf mixed(3, 1);
  mixed.key("general.languages", gguf::Type::String).str("en");  // not an array
  EXPECT_FALSE(read_gguf_metadata(file(mixed.bytes()))->languages);
}


TEST_F(GgufReaderTest, CapabilityFlagTypes) {
  struct Case {
    gguf::Type type;
    std::string value;
    std::optional<bool> expected;
  };
  // Takes the low `width` bytes of the number, which come first in memory on a little-endian
  // machine: le(2, 4) gives 02 00 00 00.
  auto le = [](std::uint64_t v, int width) { return std::string(reinterpret_cast<const char*>(&v), width); };
  // The UINT16 and UINT64 cases hold 1 and the FLOAT32 case holds the bits of 1.0, so a plain "not
  // zero" test would make them true. They give nothing because their types are not accepted for a
  // flag. The INT32 case holds the bits of -1 and counts as true.
  std::vector<Case> cases{
      {gguf::Type::U32, le(2, 4), true}, {gguf::Type::U16, le(1, 2), std::nullopt},
      {gguf::Type::I8, le(0, 1), false},  {gguf::Type::I32, le(0xffffffff, 4), true},
      {gguf::Type::U8, le(3, 1), true},  {gguf::Type::U64, le(1, 8), std::nullopt},
      {gguf::Type::Bool, le(0, 1), false},  {gguf::Type::F32, le(0x3f800000, 4), std::nullopt},
  };
  for (const auto& c : cases) {
    RawGguf g(3, 1);
    g.key("stt.capability.streaming", c.type).raw(c.value);
    auto m = read_gguf_metadata(file(g.bytes()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->streaming, c.expected) << static_cast<int>(c.type);
  }
}

// The later value is found because the other six keys are still missing and the reader keeps
// walking. Once all seven have been seen it stops, and a repeat after that point would not be
// read.
TEST_F(GgufReaderTest, ALaterValueOfTheSameKeyWins) {
  RawGguf g(3, 2);
  g.key("general.name", gguf::Type::String).str("first");
  g.key("general.name", gguf::Type::String).str("second");
  EXPECT_EQ(read_gguf_metadata(file(g.bytes()))->name, "second");
}

TEST_F(GgufReaderTest, LanguageArrays) {
  // GGUF arrays hold one element type, so a list that is not all strings
  // is an array of another type: no languages.
  RawGguf numbers(3, 1);
  // An array of two UINT32 values, 5 and 6. The file stays readable and only the languages are
  // left out.
  numbers.key("general.languages", gguf::Type::Array).u32(4).u64(2).u32(5).u32(6);
  auto m = read_gguf_metadata(file(numbers.bytes()));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->languages);

  // Too many elements under a wanted key refuse the whole file, not just the field. Size is not
  // the reason: 5000 strings of 8 + 2 bytes are about 50,000 bytes and fit into the first 64 KiB
  // pass.
  RawGguf many(3, 1);
  many.key("general.languages", gguf::Type::Array).u32(8).u64(5000);
  for (int i = 0; i < 5000; ++i) many.str("en");
  EXPECT_FALSE(read_gguf_metadata(file(many.bytes())));

  // The same element count under a key nobody wants is harmless, since those strings are stepped
  // over and not decoded.
  RawGguf skipped(3, 2);
  skipped.key("tokenizer.tokens", gguf::Type::Array).u32(8).u64(5000);
  for (int i = 0; i < 5000; ++i) skipped.str("tok");
  skipped.key("general.name", gguf::Type::String).str("after");
  EXPECT_EQ(read_gguf_metadata(file(skipped.bytes()))->name, "after");
}

TEST_F(GgufReaderTest, InvalidUtf8InANameIsReplaced) {
  RawGguf g(3, 1);
  g.key("general.name", gguf::Type::String).str("a\xff" "b");
  // The byte 0xff can never occur in UTF-8 and becomes U+FFFD, encoded as EF BF BD. The literals
  // are split because "b" is a hex digit and would otherwise become part of the escape before it.
  EXPECT_EQ(read_gguf_metadata(file(g.bytes()))->name, "a\xEF\xBF\xBD" "b");
}

TEST_F(GgufReaderTest, GrowingPassesForLargeHeaders) {
  // 3 MiB of string arrays before the name: each skipped string asks only
  // for its own end, so the buffer doubles pass by pass.
  RawGguf arrays(3, 4);
  for (int a = 0; a < 3; ++a) {
    arrays.key("tokens." + std::to_string(a), gguf::Type::Array).u32(8).u64(1024);
    // Each string takes 8 length bytes plus 1016 characters, 1024 in all, so 1024 of them make
    // each array 1 MiB.
    for (int i = 0; i < 1024; ++i) arrays.str(std::string(1016, 'x'));
  }
  arrays.key("general.name", gguf::Type::String).str("late");
  auto strings = file(arrays.bytes());
  std::vector<std::size_t> passes;
  auto m = read_gguf_metadata(strings, &passes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "late");
  std::vector<std::size_t> doubling;
  // Seven passes from 64 KiB to 4 MiB. The name lies just past 3 MiB, so the 2 MiB pass falls
  // short and the 4 MiB pass holds it.
  for (std::size_t s = 64 * 1024; s <= 4 * 1024 * 1024; s *= 2) doubling.push_back(s);
  EXPECT_EQ(passes, doubling);

  // One 3 MiB array of floats: the second pass reaches its end at once.
  RawGguf big(3, 2);
  big.key("tensor.like", gguf::Type::Array).u32(6).u64(3 * 1024 * 1024 / 4).raw(std::string(3 * 1024 * 1024, '\0'));
  big.key("general.name", gguf::Type::String).str("after floats");
  auto floats = file(big.bytes());
  passes.clear();
  m = read_gguf_metadata(floats, &passes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "after floats");
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[0], 64u * 1024);
  // The data starts 59 bytes into the file (24 of header, 23 of key and type, 12 of element type
  // and count). The array's end is thus known after the first pass, and the second asks for about
  // that much instead of doubling from 64 KiB.
  EXPECT_GT(passes[1], 3u * 1024 * 1024);
  EXPECT_LT(passes[1], 3u * 1024 * 1024 + 1024);
  EXPECT_EQ(passes[2], 2 * passes[1]);  // the name lies just past the array's end
}

TEST_F(GgufReaderTest, HeadersBeyondSixteenMebibytesGiveNothing) {
  RawGguf big(3, 2);
  // 17 MiB of floats are 4,456,448 elements, well within the element limit, so it is the limit on
  // the prefix that refuses this file.
  big.key("tensor.like", gguf::Type::Array).u32(6).u64(17 * 1024 * 1024 / 4).raw(std::string(17 * 1024 * 1024, '\0'));
  big.key("general.name", gguf::Type::String).str("too far");
  auto p = file(big.bytes());
  std::vector<std::size_t> passes;
  EXPECT_FALSE(read_gguf_metadata(p, &passes));
  // The second pass wants a little over 17 MiB and is cut to 16 MiB. That still does not reach the
  // array's end, and no third pass follows.
  EXPECT_EQ(passes, (std::vector<std::size_t>{64 * 1024, 16 * 1024 * 1024}));
}

}  // namespace
}  // namespace vumo::model
