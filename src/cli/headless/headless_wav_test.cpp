// The WAV input of the file transcription: layouts it describes and the
// samples it reads.
#include "cli/headless/headless_wav.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace vumo::cli {
namespace {

namespace fs = std::filesystem;
using vumo::testing::WavLayout;
using vumo::testing::wav_bytes;

class HeadlessWavTest : public ::testing::Test {
 protected:
  // Each call overwrites the same input.wav, so a spec read earlier no longer describes the file
  // after the next write. The temporary stream closes at the end of its statement, which puts the
  // bytes in the file before the path is returned.
  fs::path write(const std::string& bytes) {
    fs::path p = dir_ / "input.wav";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  void SetUp() override {
    dir_ = vumo::testing::process_test_dir("vumo-headless-wav");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HeadlessWavTest, DescribesEveryLayoutItReads) {
  struct Case {
    WavLayout layout;
    bool transcribable;
    WavSampleFormat format;
  };
  // The layout fields are rate, channels, bits and format tag. The rows after the first change one
  // property at a time, apart from float, which also comes with 32 bits; the extensible rows must
  // give the same answer as their plain twins.
  const Case cases[] = {
      {{16000, 1, 16, 1}, true, WavSampleFormat::Int},
      {{44100, 1, 16, 1}, false, WavSampleFormat::Int},
      {{16000, 2, 16, 1}, false, WavSampleFormat::Int},
      {{16000, 1, 24, 1}, false, WavSampleFormat::Int},
      {{16000, 1, 32, 3}, false, WavSampleFormat::Float},
      {{16000, 1, 16, 1, /*extensible=*/true}, true, WavSampleFormat::Int},
      {{16000, 1, 32, 3, /*extensible=*/true}, false, WavSampleFormat::Float},
  };
  for (const auto& c : cases) {
    auto spec = read_wav_spec(write(wav_bytes(c.layout, std::string(8, '\0'))));
    // A failed read has to end the test here, since the lines below dereference the spec.
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(spec->sample_rate, c.layout.rate);
    EXPECT_EQ(spec->channels, c.layout.channels);
    EXPECT_EQ(spec->bits_per_sample, c.layout.bits);
    EXPECT_EQ(spec->sample_format, c.format);
    EXPECT_EQ(spec->is_transcribable(), c.transcribable) << c.layout.rate << " " << c.layout.channels;
  }
}

TEST_F(HeadlessWavTest, RefusesWhatIsNoReadableWav) {
  EXPECT_FALSE(read_wav_spec(dir_ / "missing.wav"));
  EXPECT_EQ(read_wav_spec(dir_ / "missing.wav").error(), "No such file or directory");
  // The explicit lengths keep the zero bytes, at which a plain literal would end. The inputs are a
  // bare RIFF tag, a chunk name without its size, an empty data chunk with no format chunk before
  // it, and a format tag that is neither integer PCM, float nor extensible.
  for (const std::string& bytes : {std::string("RIFF"), std::string("RIFF\0\0\0\0WAVEjunk", 16),
                                   std::string("RIFF\0\0\0\0WAVE", 12) + "data" + std::string(4, '\0'),
                                   wav_bytes({16000, 1, 16, /*format=*/6}, "")}) {
    EXPECT_FALSE(read_wav_spec(write(bytes))) << bytes.size();
  }
}

TEST_F(HeadlessWavTest, ReadsSamplesAsFloatsAndRefusesAShortDataChunk) {
  std::string data;
  // Zero, both ends of the 16-bit range and a middle value; the ends show that the scale is 32767,
  // so only the positive one lands exactly on 1.
  for (std::int16_t s : {std::int16_t(0), std::int16_t(32767), std::int16_t(-32768), std::int16_t(-16384)}) {
    // Copies the integer as it lies in memory, which matches the file's byte order on a
    // little-endian host.
    data.append(reinterpret_cast<const char*>(&s), 2);
  }
  fs::path path = write(wav_bytes({16000, 1, 16, 1}, data));
  auto spec = read_wav_spec(path);
  ASSERT_TRUE(spec);
  auto samples = read_wav_samples(path, *spec);
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size(), 4u);
  EXPECT_EQ((*samples)[0], 0.0f);
  EXPECT_EQ((*samples)[1], 1.0f);
  EXPECT_LT((*samples)[2], -1.0f);  // -32768 / 32767
  EXPECT_FLOAT_EQ((*samples)[3], -16384.0f / 32767.0f);

  // The data chunk claims more than the file holds, ending inside a sample.
  std::string cut = wav_bytes({16000, 1, 16, 1}, data);
  // The header still declares 8 bytes but 7 are left, so the last sample lacks its high byte.
  cut.resize(cut.size() - 1);
  path = write(cut);
  spec = read_wav_spec(path);
  // The header alone still reads well: the shortage shows only when the samples are read, and then
  // the three whole samples are not returned either.
  ASSERT_TRUE(spec);
  auto short_read = read_wav_samples(path, *spec);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), "Failed to read enough bytes.");
}

}  // namespace
}  // namespace vumo::cli
