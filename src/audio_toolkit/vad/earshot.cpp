/*
 * Scores 256-sample frames for speech by combining loudness above a tracked background, absolute
 * loudness and zero-crossing rate. `EarshotVad` validates and clamps the samples, then passes them
 * to the scorer, whose background level and smoothed score carry over between frames. Frames must
 * therefore arrive in order, with a reset between unrelated recordings.
 */
#include "audio_toolkit/vad/earshot.h"

#include <algorithm>
#include <cmath>

namespace vumo::vad {
namespace {

constexpr char kNonFinite[] = "Earshot VAD input contained a non-finite sample";

float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

float EarshotScorer::score(std::span<const float, kFrameSize> frame) {
  double energy = 0.0;
  int crossings = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    energy += static_cast<double>(frame[i]) * frame[i];
    if (i > 0 && ((frame[i] >= 0.0f) != (frame[i - 1] >= 0.0f))) ++crossings;
  }
  // The small constant keeps the logarithm finite: digital silence gives -100 dB.
  const float level_db = 10.0f * static_cast<float>(std::log10(energy / frame.size() + 1e-10));

  // The background follows quiet frames at once and rises only slowly
  // (about 3 dB per second) during sound, so speech does not become the
  // background within a sentence.
  noise_floor_db_ = std::min(level_db, noise_floor_db_ + 0.05f);

  // The floor was just capped at this frame's level, so the difference is never negative.
  const float snr_db = level_db - noise_floor_db_;
  // Voice has most of its energy below ~3 kHz: a zero-crossing rate above
  // ~0.4 (hiss, fricative-only noise) counts against speech.
  const float zcr = static_cast<float>(crossings) / (frame.size() - 1);
  const float p = logistic((snr_db - 10.0f) / 2.5f) * logistic((level_db + 50.0f) / 3.0f) *
                  logistic((0.45f - zcr) / 0.05f);
  // After a reset, a frame with p near 1 gives 0.6 and already passes the 0.5 threshold. A silent
  // frame after it gives about 0.24.
  smoothed_ = 0.6f * p + 0.4f * smoothed_;
  return std::clamp(smoothed_, 0.0f, 1.0f);
}

void EarshotScorer::reset() {
  noise_floor_db_ = kInitialFloorDb;
  smoothed_ = 0.0f;
}

EarshotVad::EarshotVad() : scorer_(std::make_unique<EarshotScorer>()) {}

std::expected<float, std::string> EarshotVad::score_checked(
    std::span<const float, kFrameSize> frame) {
  bool in_range = true;
  for (float x : frame) {
    // Rejected before the scorer runs, because a NaN would stay in the smoothed score until a
    // reset.
    if (!std::isfinite(x)) return std::unexpected(std::string(kNonFinite));
    if (std::fabs(x) > 1.0f) in_range = false;
  }
  if (in_range) return scorer_->score(frame);
  for (std::size_t i = 0; i < kFrameSize; ++i) clamp_buffer_[i] = std::clamp(frame[i], -1.0f, 1.0f);
  return scorer_->score(clamp_buffer_);
}

std::expected<VadFrame, std::string> EarshotVad::push_frame(std::span<const float> frame) {
  if (frame.size() != kFrameSize) return std::unexpected(wrong_frame_length(kFrameSize, frame.size()));
  auto p = score_checked(frame.first<kFrameSize>());
  if (!p) return std::unexpected(std::move(p.error()));
  // The speech frame carries the caller's samples, not the clamped copy.
  return *p >= kThreshold ? VadFrame::speech(frame) : VadFrame::noise();
}

std::expected<std::vector<float>, std::string> EarshotVad::frame_probabilities(
    std::span<const float> samples) {
  if (samples.size() % kFrameSize != 0)
    return std::unexpected(not_whole_frames(kFrameSize, samples.size()));
  std::vector<float> out;
  out.reserve(samples.size() / kFrameSize);
  for (std::size_t at = 0; at < samples.size(); at += kFrameSize) {
    auto p = score_checked(samples.subspan(at).first<kFrameSize>());
    // Earlier probabilities are dropped, but the scorer has already advanced over those frames.
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(*p);
  }
  return out;
}

}  // namespace vumo::vad
