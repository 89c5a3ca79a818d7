/*
 * Changes the sample rate block by block in the frequency domain, with a low-pass filter applied
 * on the way. `create` fixes the block sizes and the filter's spectrum once; `process_partial`
 * queues input until a whole block is there, and `process_block` transforms it and adds the tail
 * of the block before. Queue and tails carry over between calls, so one instance serves one
 * continuous signal until `reset`. `make_chunk_resampler` and `resample_staged` wrap this with
 * preallocated buffers.
 */
#include "pello-recorder/src/capture/resampler.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>

#include <fftw3.h>
#include <fmt/core.h>

#include "base/fft/real_fft.h"

namespace vumo::recorder {
namespace {

// Blackman-Harris window of length n at position i.
double blackman_harris(std::size_t i, std::size_t n) {
  // n must be at least 2, since n - 1 is the divisor. The window is 0.00006 at both ends and 1 in
  // the middle.
  const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
  return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

}  // namespace

// Owns the FFTW buffers and plans. A plan works on the arrays it was made with, so input is copied
// into them and the channels take turns. When `create` fails half-way some members are still null,
// which the destructor allows for.
struct FftResampler::Plans {
  std::size_t size_in = 0;   // 2 * block_in
  std::size_t size_out = 0;  // 2 * block_out
  float* time_in = nullptr;
  fftwf_complex* spectrum_in = nullptr;
  fftwf_complex* spectrum_out = nullptr;
  float* time_out = nullptr;
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  // The filter's spectrum, already scaled for the transform pair.
  std::vector<std::complex<float>> filter;

  ~Plans() {
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
    fftwf_free(time_in);
    fftwf_free(spectrum_in);
    fftwf_free(spectrum_out);
    fftwf_free(time_out);
  }
};

FftResampler::FftResampler(std::size_t channels, std::size_t block_in, std::size_t block_out)
    : channels_(channels), block_in_(block_in), block_out_(block_out), plans_(std::make_unique<Plans>()) {
  // At most block_in - 1 frames wait between calls and each call adds a whole chunk of 1024, so
  // the queue fits this length.
  pending_.assign(channels, std::vector<float>(block_in + kResamplerChunkFrames, 0.0f));
  overlap_.assign(channels, std::vector<float>(block_out, 0.0f));
}

FftResampler::~FftResampler() = default;

std::expected<std::unique_ptr<FftResampler>, std::string> FftResampler::create(std::uint32_t input_rate,
                                                                                std::uint32_t output_rate,
                                                                                std::size_t channels) {
  if (input_rate == 0 || output_rate == 0) return std::unexpected(std::string("sample rates must be above 0"));
  if (channels == 0) return std::unexpected(std::string("channel count must be at least 1"));
  // Whole multiples of the reduced ratio keep the conversion exact, so no drift builds up. For
  // 44100 to 16000 Hz the divisor 100 leaves 441 to 160; 3 units are needed to cover 1024 frames,
  // giving blocks of 1323 in and 480 out.
  const std::uint64_t g = std::gcd(input_rate, output_rate);
  const std::uint64_t in_unit = input_rate / g;
  const std::uint64_t out_unit = output_rate / g;
  const std::uint64_t n = std::max<std::uint64_t>(1, (kResamplerChunkFrames + in_unit - 1) / in_unit);
  const std::size_t block_in = n * in_unit;
  const std::size_t block_out = n * out_unit;

  std::unique_ptr<FftResampler> r(new FftResampler(channels, block_in, block_out));
  Plans& p = *r->plans_;
  // Filtering block_in samples with block_in taps gives 2 x block_in - 1 samples. At the doubled
  // size they fit without wrapping around onto the start.
  p.size_in = 2 * block_in;
  p.size_out = 2 * block_out;
  const std::size_t bins_in = p.size_in / 2 + 1;
  const std::size_t bins_out = p.size_out / 2 + 1;
  {
    // Other modules plan transforms on their own threads too.
    fft::make_planner_thread_safe();
    p.time_in = fftwf_alloc_real(p.size_in);
    p.spectrum_in = fftwf_alloc_complex(bins_in);
    p.spectrum_out = fftwf_alloc_complex(bins_out);
    p.time_out = fftwf_alloc_real(p.size_out);
    if (!p.time_in || !p.spectrum_in || !p.spectrum_out || !p.time_out) {
      return std::unexpected(std::string("cannot allocate the FFT buffers"));
    }
    p.forward = fftwf_plan_dft_r2c_1d(static_cast<int>(p.size_in), p.time_in, p.spectrum_in, FFTW_ESTIMATE);
    p.inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(p.size_out), p.spectrum_out, p.time_out, FFTW_ESTIMATE);
    if (!p.forward || !p.inverse) return std::unexpected(std::string("cannot plan the FFT"));
  }

  // Windowed-sinc low-pass of block_in taps at the input rate, cut off a
  // little below the lower of the two Nyquist frequencies, normalised to a
  // gain of 1; its spectrum carries the 1/size_in of the transform pair.
  const double cutoff = 0.95 * std::min(1.0, static_cast<double>(output_rate) / input_rate);  // of input Nyquist
  const std::size_t taps = block_in;
  std::vector<double> h(taps);
  double sum = 0;
  // With 1323 taps the centre is 661 and t reaches 0, where the sinc would be 0 / 0 and its limit
  // `cutoff` is used. With 1026 taps it is 512.5 and t steps over 0.
  const double centre = (static_cast<double>(taps) - 1) / 2;
  for (std::size_t i = 0; i < taps; ++i) {
    const double t = static_cast<double>(i) - centre;
    const double sinc = t == 0 ? cutoff : std::sin(std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
    h[i] = sinc * (taps > 1 ? blackman_harris(i, taps) : 1.0);
    sum += h[i];
  }
  std::fill(p.time_in, p.time_in + p.size_in, 0.0f);
  for (std::size_t i = 0; i < taps; ++i) p.time_in[i] = static_cast<float>(h[i] / sum);
  fftwf_execute(p.forward);
  p.filter.resize(bins_in);
  // FFTW does not normalise. A constant 1 puts size_in into bin 0 and the inverse returns that
  // value in each output sample, whatever size_out is, so size_in alone is the divisor.
  const float scale = 1.0f / static_cast<float>(p.size_in);
  for (std::size_t k = 0; k < bins_in; ++k) {
    p.filter[k] = std::complex<float>(p.spectrum_in[k][0], p.spectrum_in[k][1]) * scale;
  }
  return r;
}

// Up to block_in - 1 waiting frames plus 1024 new ones complete at most this many blocks. `create`
// makes block_in at least 1024, so it comes to one block.
std::size_t FftResampler::max_output_frames() const {
  return block_out_ * ((kResamplerChunkFrames + block_in_ - 1) / block_in_);
}

void FftResampler::process_block(std::size_t channel, const float* block, float* out, std::size_t out_stride) {
  Plans& p = *plans_;
  std::copy(block, block + block_in_, p.time_in);
  std::fill(p.time_in + block_in_, p.time_in + p.size_in, 0.0f);
  fftwf_execute(p.forward);
  const std::size_t bins_in = p.size_in / 2 + 1;
  const std::size_t bins_out = p.size_out / 2 + 1;
  // Both transforms span the same time, so bin k is the same frequency in each. From 48000 to
  // 16000 Hz, 1027 bins shrink to 343 and the upper ones, already damped by the filter, are
  // dropped. When the rate rises, the bins without a source are zeroed.
  const std::size_t shared_bins = std::min(bins_in, bins_out);
  for (std::size_t k = 0; k < shared_bins; ++k) {
    std::complex<float> v = std::complex<float>(p.spectrum_in[k][0], p.spectrum_in[k][1]) * p.filter[k];
    p.spectrum_out[k][0] = v.real();
    p.spectrum_out[k][1] = v.imag();
  }
  for (std::size_t k = shared_bins; k < bins_out; ++k) p.spectrum_out[k][0] = p.spectrum_out[k][1] = 0.0f;
  fftwf_execute(p.inverse);
  std::vector<float>& overlap = overlap_[channel];
  // The first half is complete once the previous block's tail is added; the second half is this
  // block's own tail, kept for the next call.
  for (std::size_t i = 0; i < block_out_; ++i) {
    out[i * out_stride] = p.time_out[i] + overlap[i];
    overlap[i] = p.time_out[block_out_ + i];
  }
}

std::expected<std::pair<std::size_t, std::size_t>, std::string> FftResampler::process_partial(
    std::span<const float> input, std::size_t input_frames, std::span<float> output) {
  if (input_frames > kResamplerChunkFrames) {
    return std::unexpected(fmt::format("an input chunk holds at most {} frames, not {}", kResamplerChunkFrames,
                                       input_frames));
  }
  if (input.size() < input_frames * channels_) {
    return std::unexpected(fmt::format("the input holds {} samples, {} are needed", input.size(),
                                       input_frames * channels_));
  }
  if (output.size() < max_output_frames() * channels_) {
    return std::unexpected(fmt::format("the output holds {} samples, {} are needed", output.size(),
                                       max_output_frames() * channels_));
  }
  // Append one whole chunk (zeros after the given frames) to the pending
  // input of every channel.
  for (std::size_t c = 0; c < channels_; ++c) {
    float* dst = pending_[c].data() + pending_frames_;
    for (std::size_t f = 0; f < input_frames; ++f) dst[f] = input[f * channels_ + c];
    // Short input still counts as a whole chunk, so the padding enters the signal as silence; that
    // suits the end of a recording, not its middle. A call with 0 frames pushes waiting audio out.
    std::fill(dst + input_frames, dst + kResamplerChunkFrames, 0.0f);
  }
  pending_frames_ += kResamplerChunkFrames;
  std::size_t written = 0;
  std::size_t consumed_pending = 0;
  while (pending_frames_ - consumed_pending >= block_in_) {
    for (std::size_t c = 0; c < channels_; ++c) {
      process_block(c, pending_[c].data() + consumed_pending, output.data() + written * channels_ + c, channels_);
    }
    consumed_pending += block_in_;
    written += block_out_;
  }
  if (consumed_pending > 0) {
    for (std::size_t c = 0; c < channels_; ++c) {
      std::copy(pending_[c].begin() + consumed_pending, pending_[c].begin() + pending_frames_, pending_[c].begin());
    }
    pending_frames_ -= consumed_pending;
  }
  return std::pair{input_frames, written};
}

// Clearing the overlap keeps the tail of the old signal out of the next one. Plans and filter do
// not depend on the audio and stay.
void FftResampler::reset() {
  for (auto& v : pending_) std::fill(v.begin(), v.end(), 0.0f);
  for (auto& v : overlap_) std::fill(v.begin(), v.end(), 0.0f);
  pending_frames_ = 0;
}

std::expected<ChunkResampler, std::string> make_chunk_resampler(std::uint32_t device_rate,
                                                                std::uint32_t output_rate,
                                                                std::uint16_t output_channels,
                                                                std::uint64_t frames_per_chunk) {
  ChunkResampler p;
  p.output_channels = output_channels;
  p.frames_per_chunk = frames_per_chunk;
  p.device_rate = device_rate;
  p.output_rate = output_rate;
  if (device_rate != output_rate) {
    auto resampler = FftResampler::create(device_rate, output_rate, output_channels);
    if (!resampler) return std::unexpected(std::move(resampler.error()));
    p.resampler = std::move(*resampler);
    p.resampled.assign(p.resampler->max_output_frames() * output_channels, 0.0f);
  }
  p.staging.reserve(kResamplerChunkFrames * output_channels);
  p.chunk.reserve(frames_per_chunk * output_channels);
  return p;
}

// The staging is empty afterwards on success and failure alike, so no samples are fed twice. The
// result counts the frames taken and the frames written to the front of `resampled`; 0 written is
// normal while a block fills.
std::expected<std::pair<std::size_t, std::size_t>, std::string> resample_staged(ChunkResampler& pipeline) {
  if (!pipeline.resampler || pipeline.output_channels == 0) {
    pipeline.staging.clear();
    return std::unexpected(std::string("no resampler"));
  }
  const std::size_t frames = pipeline.staging.size() / pipeline.output_channels;
  auto result = pipeline.resampler->process_partial(pipeline.staging, frames, pipeline.resampled);
  pipeline.staging.clear();
  return result;
}

}  // namespace vumo::recorder
