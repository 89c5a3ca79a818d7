// Sample-rate conversion of the capture path.
//
// `FftResampler` is a synchronous resampler with a fixed conversion ratio:
// overlap-add fast convolution with a windowed-sinc low-pass filter, done in
// the frequency domain so that the same transform also changes the rate.
// It takes a fixed input chunk of 1024 frames per call and gives a varying
// number of output frames. It works on blocks derived from
// g = gcd(in, out): n = ceil(1024 / (in / g)), block input length n * in / g,
// block output length n * out / g (48 to 16 kHz: 1026 in, 342 out).
//
// `ChunkResampler` is the delivery thread's pipeline state built by the open
// step; `resample_staged` converts what it has staged.
//
// Neither type is thread-safe; construction may run on any thread (plan
// creation is serialised inside), use stays on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vumo::recorder {

inline constexpr std::size_t kResamplerChunkFrames = 1024;

class FftResampler {
 public:
  // Fails with the reason (e.g. a rate of 0) when no resampler can be built.
  static std::expected<std::unique_ptr<FftResampler>, std::string> create(std::uint32_t input_rate,
                                                                           std::uint32_t output_rate,
                                                                           std::size_t channels);
  ~FftResampler();
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;

  std::size_t block_input_frames() const { return block_in_; }
  std::size_t block_output_frames() const { return block_out_; }
  // The most output frames one call can produce.
  std::size_t max_output_frames() const;
  // Output frames by which the signal is delayed.
  std::size_t output_delay() const { return block_out_ / 2; }

  // Processes one input chunk of `input_frames` (at most 1024) interleaved
  // frames, the missing frames of a short chunk counting as silence; writes
  // into `output` (room for `max_output_frames()` frames). Returns the
  // frames consumed and the frames written.
  std::expected<std::pair<std::size_t, std::size_t>, std::string> process_partial(std::span<const float> input,
                                                                                  std::size_t input_frames,
                                                                                  std::span<float> output);

  // Back to the state of a new resampler.
  void reset();

 private:
  struct Plans;
  FftResampler(std::size_t channels, std::size_t block_in, std::size_t block_out);
  void process_block(std::size_t channel, const float* block, float* out, std::size_t out_stride);

  std::size_t channels_;
  std::size_t block_in_;
  std::size_t block_out_;
  std::unique_ptr<Plans> plans_;
  // Per channel: input frames waiting for a full block, and the second half
  // of the previous block's output (the overlap).
  std::vector<std::vector<float>> pending_;
  std::size_t pending_frames_ = 0;
  std::vector<std::vector<float>> overlap_;
};

// The delivery pipeline's buffers and counters. All samples are interleaved
// frames of `output_channels`.
struct ChunkResampler {
  std::vector<float> staging;    // one resampler input chunk (capacity 1024 frames)
  std::vector<float> resampled;  // the most one resampler call produces; empty without resampler
  std::vector<float> chunk;      // one output chunk (capacity frames_per_chunk frames)
  std::unique_ptr<FftResampler> resampler;  // absent when the rates are equal
  std::uint16_t output_channels = 1;
  std::size_t input_chunk_frames = kResamplerChunkFrames;
  std::uint64_t frames_per_chunk = 1;
  std::uint32_t device_rate = 0;
  std::uint32_t output_rate = 0;
  std::uint64_t frames_in = 0;   // at the device rate
  std::uint64_t frames_out = 0;  // at the output rate
};

// Builds the pipeline state (and the resampler when the rates differ).
std::expected<ChunkResampler, std::string> make_chunk_resampler(std::uint32_t device_rate,
                                                                std::uint32_t output_rate,
                                                                std::uint16_t output_channels,
                                                                std::uint64_t frames_per_chunk);

// Converts the staged frames (a short staging buffer is padded with
// silence) into `resampled`, and empties the staging buffer whatever the
// outcome. Returns frames consumed and frames written. Requires a resampler.
std::expected<std::pair<std::size_t, std::size_t>, std::string> resample_staged(ChunkResampler& pipeline);

}  // namespace vumo::recorder
