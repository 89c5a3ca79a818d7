/*
 * Exercises the WAV writer, reader and header check against real files in a temporary folder that
 * is made anew for each test. Most tests save samples, load the raw bytes and compare them at
 * fixed offsets, so the layout is checked independently of the parser. The others cover streaming
 * in blocks, name clashes, and input or files that must be refused.
 */
#include "audio_toolkit/audio/utils.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vumo::audio {
namespace {

namespace fs = std::filesystem;

class WavFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vumo::testing::fresh_test_dir("vumo-wav");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<unsigned char> bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Does no bounds check, so tests assert the file size before calling it. The top byte is widened
  // to unsigned first because shifting it as an int could reach the sign bit.
  static std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
  }
  static std::int16_t s16(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
  }

  fs::path dir_;
};

TEST_F(WavFileTest, ConvertsSamplesWithSaturationAndTruncation) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    std::int16_t out;
  };
  // Full scale is symmetric, so -1.0 gives -32767, and only louder input saturates at -32768.
  // Truncation shows in 0.5 (16383.5 becomes 16383) and in 0.99999 (about 32766.67 becomes 32766);
  // rounding would fail both.
  const std::vector<Case> cases = {
      {1.0f, 32767},     {-1.0f, -32767},   {0.5f, 16383},     {-0.5f, -16383},
      {2.0f, 32767},     {-2.0f, -32768},   {1.5f, 32767},     {-1.5f, -32768},
      {kInf, 32767},     {-kInf, -32768},   {std::nanf(""), 0}, {0.99999f, 32766},
      {-0.00001f, 0},    {0.0f, 0},
  };
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.in);

  const fs::path path = dir_ / "a.wav";
  ASSERT_TRUE(save_wav_file(path, samples));
  const auto b = bytes(path);
  // An ASSERT, since the loop below would index past the end of a shorter file.
  ASSERT_EQ(b.size(), 44 + 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(s16(b, 44 + 2 * i), cases[i].out) << "sample " << i << " = " << cases[i].in;
}

TEST_F(WavFileTest, WritesTheCanonicalHeader) {
  const fs::path path = dir_ / "h.wav";
  const std::vector<float> samples(3, 0.25f);
  ASSERT_TRUE(save_wav_file(path, samples));
  const auto b = bytes(path);
  // Three samples of 2 bytes after the 44-byte header.
  ASSERT_EQ(b.size(), 50u);
  EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own field and the tag before it: 50 - 8 = 42.
  EXPECT_EQ(u32(b, 4), 36u + 6u);
  // Compares the WAVE tag and the adjacent format chunk id in one go, including that id's trailing
  // space.
  EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32(b, 16), 16u);
  EXPECT_EQ(b[20] | (b[21] << 8), 1);
  EXPECT_EQ(b[22] | (b[23] << 8), 1);
  EXPECT_EQ(u32(b, 24), 16000u);
  EXPECT_EQ(u32(b, 28), 32000u);
  EXPECT_EQ(b[32] | (b[33] << 8), 2);
  EXPECT_EQ(b[34] | (b[35] << 8), 16);
  EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32(b, 40), 6u);
}

// No sample passes through append here, so the header leaves the buffer only in finish, which then
// sets the sizes to 36 and 0.
TEST_F(WavFileTest, EmptyRecordingIsA44ByteFileThatVerifies) {
  const fs::path path = dir_ / "empty.wav";
  ASSERT_TRUE(save_wav_file(path, {}));
  const auto b = bytes(path);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(u32(b, 4), 36u);
  EXPECT_EQ(u32(b, 40), 0u);
  EXPECT_TRUE(verify_wav_file(path, 0));
}

TEST_F(WavFileTest, LongRecordingCrossesTheWriteBufferAndVerifies) {
  const fs::path path = dir_ / "long.wav";
  // 32044 bytes through an 8192-byte buffer make three flushes during append and a last one in
  // finish.
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * i);
  ASSERT_TRUE(save_wav_file(path, samples));
  const auto b = bytes(path);
  ASSERT_EQ(b.size(), 44u + 32000u);
  // The last sample would be wrong if a flush lost or repeated bytes, even with the file size
  // right.
  EXPECT_EQ(s16(b, 44 + 2 * 15999), static_cast<std::int16_t>(std::sin(0.01f * 15999) * 32767.0f));
  EXPECT_TRUE(verify_wav_file(path, 16000));
  // One sample off is enough to fail, and the text gives the expected count before the actual one.
  auto mismatch = verify_wav_file(path, 16001);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "WAV sample count mismatch: expected 16001, got 16000");
}

TEST_F(WavFileTest, BlocksWrittenOneByOneMakeTheSameFileAndReadBackInAnyBlockSize) {
  std::vector<float> samples(40000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.003f * i);
  ASSERT_TRUE(save_wav_file(dir_ / "whole.wav", samples));

  auto fd = file::open(dir_ / "blocks.wav", file::OpenFor::CreateNew);
  ASSERT_TRUE(fd);
  WavWriter writer = WavWriter::start(std::move(*fd));
  // 4097 is one more than an emptied buffer holds, so block edges keep falling at different places
  // in the buffer. The 40000 samples make nine full blocks and a last one of 3127.
  for (std::size_t at = 0; at < samples.size(); at += 4097) {
    ASSERT_TRUE(writer.append(std::span(samples).subspan(at, std::min<std::size_t>(4097, samples.size() - at))));
  }
  // The count includes samples that are still in the buffer, so it is complete before finish.
  EXPECT_EQ(writer.samples(), samples.size());
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(bytes(dir_ / "blocks.wav"), bytes(dir_ / "whole.wav"));

  auto reader = WavSampleReader::open(dir_ / "blocks.wav");
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->total(), samples.size());
  std::vector<float> back;
  while (reader->left() > 0) {
    // More than the 32768 samples the reader fetches at once, so the first call loops inside; the
    // second returns the remaining 6667.
    auto block = reader->read(33333);
    ASSERT_TRUE(block) << block.error();
    back.insert(back.end(), block->begin(), block->end());
  }
  ASSERT_EQ(back.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); i += 997) {
    // The round trip loses the fraction cut off by the writer, so the expected value is quantised
    // the same way instead of being compared with the input.
    EXPECT_FLOAT_EQ(back[i], static_cast<float>(static_cast<std::int16_t>(samples[i] * 32767.0f)) / 32767.0f);
  }
  EXPECT_TRUE(reader->read(10)->empty()) << "nothing after the end";

  // A file shorter than its header says fails when the reader gets there.
  fs::resize_file(dir_ / "blocks.wav", 44 + 2 * 100);
  // Opening succeeds because the intact header still declares 40000 samples. The first 100 are on
  // disk; the next 100 lie past the cut, and the read fails instead of returning fewer.
  auto cut = WavSampleReader::open(dir_ / "blocks.wav");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->read(100));
  EXPECT_FALSE(cut->read(100));
}

TEST_F(WavFileTest, SavingTwiceKeepsOnlyTheSecondRecording) {
  const fs::path path = dir_ / "twice.wav";
  ASSERT_TRUE(save_wav_file(path, std::vector<float>(1000, 0.5f)));
  ASSERT_TRUE(save_wav_file(path, std::vector<float>(10, -0.5f)));
  const auto b = bytes(path);
  // 44 + 2 x 10 bytes. Without truncation the 2044 bytes of the first recording would still set
  // the length.
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(s16(b, 44), -16383);
  EXPECT_TRUE(verify_wav_file(path, 10));
}

// Saving does not create parent folders; the error is the system's text for the failed open.
TEST_F(WavFileTest, MissingFolderFailsAndLeavesNothing) {
  const fs::path path = dir_ / "no-such-folder" / "x.wav";
  auto r = save_wav_file(path, std::vector<float>(4, 0.1f));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

TEST_F(WavFileTest, RefusesRecordingsTooLongForTheHeaderWithoutCreatingAFile) {
  // The length alone decides; the samples are never read.
  const float one = 0.0f;
  // The span claims one sample more than the limit over a single float, so the test depends on the
  // length check coming before any access.
  const std::span<const float> huge(&one, static_cast<std::size_t>(kMaxWavSamples) + 1);
  const fs::path path = dir_ / "huge.wav";
  auto r = save_wav_file(path, huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "recording too long for a WAV file: 2147483630 samples (at most 2147483629)");
  EXPECT_FALSE(fs::exists(path));
  auto n = save_new_wav_file(dir_, "vumo-1", huge);
  ASSERT_FALSE(n);
  // Looks at the whole folder, so a file left under a suffixed name would be noticed too.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(WavFileTest, NewFilesNeverReplaceAnExistingRecording) {
  // Different lengths tell the recordings apart, so the checks below would catch one overwriting
  // another.
  const std::vector<float> first(5, 0.5f), second(7, 0.5f), third(9, 0.5f);
  auto a = save_new_wav_file(dir_, "vumo-1700000000", first);
  auto b = save_new_wav_file(dir_, "vumo-1700000000", second);
  auto c = save_new_wav_file(dir_, "vumo-1700000000", third);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->filename(), "vumo-1700000000.wav");
  EXPECT_EQ(b->filename(), "vumo-1700000000-1.wav");
  EXPECT_EQ(c->filename(), "vumo-1700000000-2.wav");
  EXPECT_TRUE(verify_wav_file(*a, 5));
  EXPECT_TRUE(verify_wav_file(*b, 7));
  EXPECT_TRUE(verify_wav_file(*c, 9));
}

TEST_F(WavFileTest, ReaderRejectsFilesThatAreNotWav) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The cases fail at successive steps: too few bytes for the preamble, a wrong tag, and a good
  // preamble with no chunk after it. The last needs an explicit length because its content holds
  // zero bytes, which would end a plain literal early.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "hello, this is not audio at all"},
      {"riff without data", std::string("RIFF\x04\0\0\0WAVE", 12)},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / "bad.wav";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the check. Each case truncates the one before.
    std::ofstream(path, std::ios::binary) << c.content;
    // Expecting 0 samples makes the parser's own error decisive: a blank header accepted by
    // mistake would match the count and show up here.
    EXPECT_FALSE(verify_wav_file(path, 0)) << c.name;
  }
  EXPECT_FALSE(verify_wav_file(dir_ / "absent.wav", 0));
}

}  // namespace
}  // namespace vumo::audio
