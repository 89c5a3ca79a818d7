// The level meter's bands and levels, and what the sink keeps.
#include "managers/audio/audio_sink.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vumo::audio {
namespace {

// Pins the table exactly, because a changed edge would shift every level computed from it.
TEST(AudioVisualiser, BandsRunFrom400To4000HzWithQuadraticSpacing) {
  // Ends are exclusive and each band starts where the one before it ends, so no bin is counted
  // twice or skipped. Edge 3, for example, is (3/16)^2 * 3600 + 400 = 526.6 Hz, bin 16.85, cut to
  // 16.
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
  // Zero power takes the -80 dB floor, which clamps to exactly 0, so comparing floats for equality
  // holds here.
  auto silent = meter.feed(std::vector<float>(256, 0.0f));
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, std::vector<float>(16, 0.0f));

  // A full-scale 1 kHz tone is bin 32, inside band 6.
  std::vector<float> tone(512);
  // The block holds exactly 32 cycles, so the window spreads the tone only to bins 31 and 33, both
  // still in band 6.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2.0 * M_PI * 1000.0 * double(i) / 16000.0);
  auto levels = meter.feed(tone);
  ASSERT_TRUE(levels);
  ASSERT_EQ(levels->size(), 16u);
  EXPECT_EQ(std::max_element(levels->begin(), levels->end()) - levels->begin(), 6);
  // Band 6 reaches 1 before smoothing. Band 5 is smoothed first and becomes 0.15, so band 6 ends
  // at 0.15 * 0.15 + 0.7 = 0.7225.
  EXPECT_GT((*levels)[6], 0.7f);
  EXPECT_LT((*levels)[12], 0.1f);
  // Samples beyond the first 512 are not carried over.
  EXPECT_FALSE(meter.feed(std::vector<float>(480, 0.0f)));
  // 960 samples are pending here; 512 are analysed and the other 448 dropped. Had they been kept,
  // the next 480 would make 928 and yield levels again.
  EXPECT_TRUE(meter.feed(std::vector<float>(480, 0.0f)));
  EXPECT_FALSE(meter.feed(std::vector<float>(480, 0.0f)));
}

// Three 512-sample blocks: tones over a DC offset, loud noise, two quiet tones.
std::vector<float> meter_input(int which) {
  std::vector<float> block(512);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const double t = double(i) / 16000.0;
    // The fixed seed and the unsigned wraparound repeat the same noise on every run. The top 24
    // bits scale to -0.5 up to just under 0.5.
    seed = seed * 1664525u + 1013904223u;
    const double noise = double(seed >> 8) / double(1u << 24) - 0.5;
    switch (which) {
      case 0:
        // At 31.25 Hz per bin the tones fall near bins 14, 58 and 106, in bands 2, 10 and 14. The
        // 0.2 offset is removed with the block's mean.
        block[i] = float(0.2 + 0.3 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 1800 * t) +
                         0.05 * std::sin(2 * M_PI * 3300 * t));
        break;
      case 1: block[i] = float(0.8 * noise); break;
      default:
        // These tones fall in bands 12 and 4, quiet enough to stay below the top of the scale.
        block[i] = float(0.03 * std::sin(2 * M_PI * 2500 * t) + 0.01 * std::sin(2 * M_PI * 700 * t));
        break;
    }
  }
  return block;
}

TEST(AudioVisualiser, LevelsOfMixedSignalsKeepTheirKnownValues) {
  // The levels the meter has always shown for these blocks.
  const float expected[3][16] = {
      {0.355382919f, 0.903307438f, 0.869302094f, 0.288156569f, 0.0432234854f, 0.00648352318f, 0.000972528534f,
       0.000145879283f, 0.0644580945f, 0.454738736f, 0.741926908f, 0.111289039f, 0.0166933574f, 0.119754389f,
       0.565131605f, 0.0f},
      {0.304992467f, 0.648516357f, 0.791401863f, 0.793340743f, 0.821954072f, 0.738253236f, 0.800220311f,
       0.869346738f, 0.802080035f, 0.839356065f, 0.805528104f, 0.823779166f, 0.852812827f, 0.814047635f,
       0.873290896f, 0.89822942f},
      {0.0f, 0.0f, 0.0f, 0.0788048431f, 0.379576653f, 0.0569364987f, 0.00854047481f, 0.00128107122f,
       0.000192160689f, 2.88241044e-05f, 4.32361594e-06f, 0.101998426f, 0.491289377f, 0.0736934096f,
       0.011054012f, 0.0f},
  };
  for (int which = 0; which < 3; ++which) {
    AudioVisualiser meter;
    auto levels = meter.feed(meter_input(which));
    ASSERT_TRUE(levels);
    ASSERT_EQ(levels->size(), 16u);
    // The tolerance leaves room for rounding differences in the transform and the math functions;
    // for the tiniest expected values it only checks that the level is close to 0.
    for (std::size_t b = 0; b < 16; ++b) EXPECT_NEAR((*levels)[b], expected[which][b], 1e-4f) << which << " " << b;
  }
}

}  // namespace
}  // namespace vumo::audio
