#include "pello-recorder/src/capture/resampler.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <fftw3.h>
#include <gtest/gtest.h>

namespace vumo::recorder {
namespace {

// Magnitude spectrum (amplitude per bin, scaled so that a full-scale sine
// peaks near its amplitude) of `x` under a Hann window.
std::vector<double> amplitude_spectrum(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<double> in(n);
  double window_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1));
    in[i] = x[i] * w;
    window_sum += w;
  }
  std::vector<std::complex<double>> out(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(),
                                        reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  std::vector<double> mag(out.size());
  for (std::size_t k = 0; k < out.size(); ++k) mag[k] = 2 * std::abs(out[k]) / window_sum;
  return mag;
}

TEST(FftResampler, BlockSizesFollowTheRatesCommonDivisor) {
  struct Case {
    std::uint32_t in, out;
    std::size_t block_in, block_out;
  };
  const Case cases[] = {{48000, 16000, 1026, 342}, {44100, 16000, 1323, 480},
                        {16000, 48000, 1024, 3072}, {22050, 16000, 1323, 960}};
  for (const auto& c : cases) {
    auto r = FftResampler::create(c.in, c.out, 1);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)->block_input_frames(), c.block_in) << c.in << "->" << c.out;
    EXPECT_EQ((*r)->block_output_frames(), c.block_out);
    EXPECT_EQ((*r)->max_output_frames(), c.block_out);
  }
  EXPECT_FALSE(FftResampler::create(0, 16000, 1));
}

// A 1 kHz tone at 48 kHz, fed through the pipeline in staging-buffer sized
// pieces, comes out at 16 kHz as a 1 kHz tone of the same level, with one
// output frame per three input frames over the run.
TEST(ResampleStaged, KeepsToneFrequencyLevelAndLength) {
  for (std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
    SCOPED_TRACE(channels);
    auto pipeline = make_chunk_resampler(48000, 16000, channels, 160);
    ASSERT_TRUE(pipeline);
    const std::size_t blocks = 300;  // 6.4 s
    const double amplitude = 0.5;
    std::vector<float> out;
    std::size_t consumed_total = 0;
    std::size_t t = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t f = 0; f < kResamplerChunkFrames; ++f, ++t) {
        float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * t / 48000.0));
        for (std::uint16_t c = 0; c < channels; ++c) pipeline->staging.push_back(c == 0 ? v : -v);
      }
      auto r = resample_staged(*pipeline);
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(pipeline->staging.empty());
      EXPECT_LE(r->second * channels, pipeline->resampled.size());
      consumed_total += r->first;
      out.insert(out.end(), pipeline->resampled.begin(), pipeline->resampled.begin() + r->second * channels);
    }
    EXPECT_EQ(consumed_total, blocks * kResamplerChunkFrames);
    const std::size_t frames_out = out.size() / channels;
    const std::size_t expected = blocks * kResamplerChunkFrames / 3;
    EXPECT_LE(frames_out, expected);
    EXPECT_GE(frames_out + 342, expected);  // at most one block still pending

    for (std::uint16_t c = 0; c < channels; ++c) {
      // Skip the filter's start-up, look at 4 s of steady output.
      std::vector<float> mono;
      for (std::size_t f = 1000; f < 1000 + 64000 && f < frames_out; ++f) mono.push_back(out[f * channels + c]);
      ASSERT_EQ(mono.size(), 64000u);
      std::vector<double> spectrum = amplitude_spectrum(mono);
      std::size_t peak = 0;
      for (std::size_t k = 1; k < spectrum.size(); ++k) {
        if (spectrum[k] > spectrum[peak]) peak = k;
      }
      const double peak_hz = peak * 16000.0 / mono.size();
      EXPECT_NEAR(peak_hz, 1000.0, 1.0);
      EXPECT_NEAR(spectrum[peak], amplitude, amplitude * 0.02);  // level kept within 0.2 dB
      // Nothing else of note: every bin 20 Hz or more away is 60 dB down.
      for (std::size_t k = 0; k < spectrum.size(); ++k) {
        if (std::abs(static_cast<double>(k) - static_cast<double>(peak)) * 16000.0 / mono.size() >= 20.0) {
          ASSERT_LT(spectrum[k], amplitude * 1e-3) << "bin " << k;
        }
      }
    }
  }
}

TEST(ResampleStaged, ShortStagingIsPaddedWithSilenceAndEmptied) {
  auto pipeline = make_chunk_resampler(48000, 16000, 1, 160);
  ASSERT_TRUE(pipeline);
  pipeline->staging.assign(1024, 1.0f);
  auto first = resample_staged(*pipeline);  // 1024 < 1026: nothing yet
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 1024u);
  EXPECT_EQ(first->second, 0u);
  pipeline->staging.assign(100, 1.0f);  // the end of a recording
  auto second = resample_staged(*pipeline);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 100u);
  EXPECT_EQ(second->second, 342u);
  EXPECT_TRUE(pipeline->staging.empty());
  // DC of 1 comes out near 1 once the filter has filled.
  EXPECT_NEAR(pipeline->resampled[250], 1.0f, 0.01f);
}

TEST(ResampleStaged, AnErrorStillEmptiesTheStagingBuffer) {
  auto pipeline = make_chunk_resampler(48000, 16000, 1, 160);
  ASSERT_TRUE(pipeline);
  pipeline->staging.assign(2000, 0.0f);  // more than one input chunk
  EXPECT_FALSE(resample_staged(*pipeline));
  EXPECT_TRUE(pipeline->staging.empty());
}

TEST(ChunkResampler, NoResamplerAtEqualRates) {
  auto pipeline = make_chunk_resampler(16000, 16000, 1, 160);
  ASSERT_TRUE(pipeline);
  EXPECT_FALSE(pipeline->resampler);
  EXPECT_TRUE(pipeline->resampled.empty());
  EXPECT_GE(pipeline->chunk.capacity(), 160u);
  EXPECT_GE(pipeline->staging.capacity(), 1024u);
}

}  // namespace
}  // namespace vumo::recorder
