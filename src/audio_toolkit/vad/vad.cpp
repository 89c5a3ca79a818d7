/*
 * Turns the frame verdicts of a raw detector into speech segments and builds the error texts for
 * bad input lengths. Each pushed frame is copied into a ring before the inner detector judges it,
 * so audio from before the onset can still be returned when a segment opens. The `emitted` flag on
 * each record keeps a frame from being returned twice, and `tail_stats` reads the same flags to
 * count what is still withheld.
 */
#include "audio_toolkit/vad/vad.h"

#include <stdexcept>

#include <fmt/core.h>

namespace vumo::vad {
namespace {

// ceil(numerator / (frame_size x 1000)), at least 1.
std::size_t frames_for(std::uint64_t numerator, std::size_t frame_size) {
  // With 256-sample frames d is 256000, so 7'200'000 (450 x 16000) gives 28.125, rounded up to 29,
  // and 960'000 gives 3.75, rounded up to 4.
  const std::uint64_t d = static_cast<std::uint64_t>(frame_size) * 1000;
  const std::uint64_t n = (numerator + d - 1) / d;
  return n == 0 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace

std::string wrong_frame_length(std::size_t expected, std::size_t got) {
  return fmt::format("expected {} samples, got {}", expected, got);
}

std::string not_whole_frames(std::size_t frame_size, std::size_t got) {
  return fmt::format("expected whole {}-sample frames, got {} samples", frame_size, got);
}

SmoothedVad::SmoothedVad(std::unique_ptr<ProbabilityVad> inner) : inner_(std::move(inner)) {
  const std::size_t f = inner_->frame_size();
  // Must precede `frames_for`, which divides by the frame size.
  if (f == 0) throw std::logic_error("VAD frame size must be non-zero");
  // 450 ms and 60 ms of audio at 16 kHz.
  prefill_frames_ = hangover_frames_ = frames_for(7'200'000, f);
  onset_frames_ = frames_for(960'000, f);
}

std::expected<VadFrame, std::string> SmoothedVad::push_frame(std::span<const float> frame) {
  ring_.push_back(Record{{frame.begin(), frame.end()}, false, false});
  while (ring_.size() > prefill_frames_ + 1) ring_.pop_front();
  Record& current = ring_.back();

  auto verdict = inner_->is_voice(frame);
  // Leaves before any counter changes; the frame stays in the ring unflagged and can still become
  // lead-in.
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  const bool voiced = *verdict;
  current.voiced = voiced;

  if (in_speech_) {
    if (voiced) {
      hangover_left_ = hangover_frames_;
    } else if (hangover_left_ == 0) {
      // This frame is not flagged as emitted, so the next onset may return it.
      in_speech_ = false;
      return VadFrame::noise();
    } else {
      --hangover_left_;
    }
    current.emitted = true;
    return VadFrame::speech(frame);
  }

  if (!voiced) {
    onset_count_ = 0;
    return VadFrame::noise();
  }
  if (++onset_count_ < onset_frames_) return VadFrame::noise();

  in_speech_ = true;
  hangover_left_ = hangover_frames_;
  onset_count_ = 0;
  // Overwrites the samples that an earlier onset result may still point to.
  onset_buffer_.clear();
  for (Record& r : ring_) {
    if (r.emitted) continue;
    onset_buffer_.insert(onset_buffer_.end(), r.samples.begin(), r.samples.end());
    r.emitted = true;
  }
  return VadFrame::speech(onset_buffer_);
}

std::optional<VadTailStats> SmoothedVad::tail_stats() const {
  VadTailStats stats;
  for (auto it = ring_.rbegin(); it != ring_.rend() && !it->emitted; ++it) {
    ++stats.withheld_frames;
    if (it->voiced) ++stats.voiced_frames;
  }
  stats.onset_count = onset_count_;
  stats.hangover_left = hangover_left_;
  stats.in_speech = in_speech_;
  return stats;
}

// The hangover length set by `set_hangover_frames` survives; only running state is cleared.
void SmoothedVad::reset() {
  inner_->reset();
  ring_.clear();
  onset_buffer_.clear();
  hangover_left_ = 0;
  onset_count_ = 0;
  in_speech_ = false;
}

}  // namespace vumo::vad
