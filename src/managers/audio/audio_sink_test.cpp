// The level meter's bands and levels, and what the sink keeps.
#include "managers/audio/audio_sink.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vumo::audio {
namespace {

TEST(AudioVisualiser, BandsRunFrom400To4000HzWithQuadraticSpacing) {
  const std::pair<std::uint32_t, std::uint32_t> expected[] = {
      {12, 13}, {13, 14}, {14, 16}, {16, 20}, {20, 24},  {24, 29},   {29, 34},   {34, 41},
      {41, 49}, {49, 57}, {57, 67}, {67, 77}, {77, 88}, {88, 101}, {101, 114}, {114, 128}};
  AudioVisualiser meter;
  for (std::size_t b = 0; b < 16; ++b) EXPECT_EQ(meter.buckets()[b], expected[b]) << b;
}

TEST(AudioVisualiser, LevelsComeEvery512SamplesAndFollowTheSpectrum) {
  AudioVisualiser meter;
  // 256-sample chunks: a level list on every second one.
  EXPECT_FALSE(meter.feed(std::vector<float>(256, 0.0f)));
  auto silent = meter.feed(std::vector<float>(256, 0.0f));
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, std::vector<float>(16, 0.0f));

  // A full-scale 1 kHz tone is bin 32, inside band 6.
  std::vector<float> tone(512);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2.0 * M_PI * 1000.0 * double(i) / 16000.0);
  auto levels = meter.feed(tone);
  ASSERT_TRUE(levels);
  ASSERT_EQ(levels->size(), 16u);
  EXPECT_EQ(std::max_element(levels->begin(), levels->end()) - levels->begin(), 6);
  EXPECT_GT((*levels)[6], 0.7f);
  EXPECT_LT((*levels)[12], 0.1f);
  // Samples beyond the first 512 are not carried over.
  EXPECT_FALSE(meter.feed(std::vector<float>(480, 0.0f)));
  EXPECT_TRUE(meter.feed(std::vector<float>(480, 0.0f)));
  EXPECT_FALSE(meter.feed(std::vector<float>(480, 0.0f)));
}

}  // namespace
}  // namespace vumo::audio
