// Cutting a long recording into chunks of about 30 seconds at good silences.
//
// Samples come in as they are recorded (16 kHz mono); the chunker scores
// whole frames with a voice-activity detector, finds the speech regions and
// the silences between them, and releases chunks cut at the middle of the
// best silences. No chunk is longer than 40 s unless the detector failed.
// Together the released chunks cover every pushed sample exactly once.
//
// Nothing is scored until more than 45 s are pending, so short recordings
// never create a detector; `finish` only releases the remainder when at most
// 40 s are pending.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio_toolkit/vad/vad.h"

namespace vumo::chunking {

inline constexpr std::string_view kChunkingLogTarget = "vumo_app_lib::audio_toolkit::chunking";

// Lengths in samples at 16 kHz.
inline constexpr std::uint64_t kMaxChunkSamples = 640'000;      // 40 s
inline constexpr std::uint64_t kPendingBeforeCut = 720'000;     // 45 s
inline constexpr std::uint64_t kMinChunkSamples = 80'000;       // 5 s

// A pair of positions, start inclusive, end exclusive.
struct SpeechRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SpeechRegion&) const = default;
};

// A place to cut: the middle of a silence, with the silence's length.
struct SplitCandidate {
  std::uint64_t position = 0;
  double silence_secs = 0;
  bool operator==(const SplitCandidate&) const = default;
};

// The speech regions of the frames' probabilities up to `analysed_end`,
// widened by a little padding.
std::vector<SpeechRegion> speech_regions(std::span<const float> frame_probs, std::uint64_t frame_size,
                                         std::uint64_t analysed_end);
// One candidate for each gap around the regions up to `analysed_end`.
std::vector<SplitCandidate> silence_gaps(const std::vector<SpeechRegion>& regions, std::uint64_t analysed_end);
// Where to cut the audio from `base` to `analysed_end`.
std::vector<std::uint64_t> choose_cut_points(const std::vector<SplitCandidate>& candidates,
                                             std::uint64_t analysed_end, std::uint64_t base);

class LongFormChunker {
 public:
  using Chunk = std::vector<float>;
  using DetectorFactory = std::function<std::expected<std::unique_ptr<vad::ProbabilityVad>, std::string>()>;

  // `factory` is asked for a detector the first time audio is scored.
  explicit LongFormChunker(DetectorFactory factory);

  // Takes the samples over; returns the chunks released now, in order.
  std::vector<Chunk> push(std::vector<float> samples);
  // Releases what remains, in order.
  std::vector<Chunk> finish();

  // Samples pushed so far.
  std::uint64_t end() const { return end_; }
  // Whether the detector failed; everything after `base` then comes out in
  // one piece at finish.
  bool vad_failed() const { return vad_failed_; }
  bool has_detector() const { return detector_ != nullptr; }

 private:
  std::expected<std::uint64_t, std::string> advance_vad(bool finalize);
  std::vector<Chunk> release_cuts(std::uint64_t analysed_end, bool only_while_over_pending_limit);
  Chunk take_chunk(std::uint64_t position);
  void vad_failure(const std::string& error);

  DetectorFactory factory_;
  std::unique_ptr<vad::ProbabilityVad> detector_;
  std::vector<float> buffer_;  // samples from base_ on
  std::uint64_t base_ = 0;
  std::uint64_t end_ = 0;
  std::vector<float> frame_probs_;
  std::uint64_t frame_size_ = 0;
  bool vad_failed_ = false;
};

}  // namespace vumo::chunking
