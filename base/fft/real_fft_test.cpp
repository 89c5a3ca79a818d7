#include "base/fft/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace vumo::fft {
namespace {

// A cosine of bin 5 plus a DC offset of 0.25 over 64 samples.
void fill(RealForwardFft& fft) {
  auto in = fft.input();
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = 0.25f + static_cast<float>(std::cos(2.0 * M_PI * 5.0 * double(i) / double(in.size())));
}

void expect_spectrum(std::span<const std::complex<float>> bins) {
  ASSERT_EQ(bins.size(), 33u);
  for (std::size_t k = 0; k < bins.size(); ++k) {
    const float expected = k == 0 ? 16.0f : k == 5 ? 32.0f : 0.0f;
    EXPECT_NEAR(std::abs(bins[k]), expected, 1e-4f) << "bin " << k;
  }
}

TEST(RealForwardFft, GivesTheUnnormalisedSpectrumOfARealBlock) {
  RealForwardFft fft(64);
  fill(fft);
  expect_spectrum(fft.transform());
  // The input block is kept, so transforming again gives the same bins.
  expect_spectrum(fft.transform());
}

TEST(RealForwardFftConcurrency, ThreadsPlanAndTransformAtTheSameTime) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int round = 0; round < 20; ++round) {
        RealForwardFft fft(64);
        fill(fft);
        expect_spectrum(fft.transform());
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vumo::fft
