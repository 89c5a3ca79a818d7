// The `earshot` voice-activity backend: a small in-process detector for
// 16 kHz audio, 256 samples (16 ms) per frame, no model file.
//
// The scorer tracks the background level of the signal and judges a frame
// by how far its energy stands above that background, together with its
// absolute level and how much of the energy lies in the voice band
// (measured through the zero-crossing rate). The score is smoothed over a
// few frames, so it carries state; `reset` clears it.
#pragma once

#include <array>
#include <memory>

#include "audio_toolkit/vad/vad.h"

namespace vumo::vad {

// The stateful scorer behind `EarshotVad`.
class EarshotScorer {
 public:
  static constexpr std::size_t kFrameSize = 256;

  // Speech probability in [0, 1] for one frame of samples in [-1, 1];
  // advances the scorer's state.
  float score(std::span<const float, kFrameSize> frame);
  void reset();

 private:
  float noise_floor_db_ = kInitialFloorDb;
  float smoothed_ = 0.0f;
  static constexpr float kInitialFloorDb = -70.0f;
};

class EarshotVad final : public ProbabilityVad {
 public:
  static constexpr std::size_t kFrameSize = EarshotScorer::kFrameSize;
  static constexpr float kThreshold = 0.5f;

  EarshotVad();

  std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) override;
  std::size_t frame_size() const override { return kFrameSize; }
  void reset() override { scorer_->reset(); }
  std::expected<std::vector<float>, std::string> frame_probabilities(
      std::span<const float> samples) override;

 private:
  std::expected<float, std::string> score_checked(std::span<const float, kFrameSize> frame);

  std::unique_ptr<EarshotScorer> scorer_;
  std::array<float, kFrameSize> clamp_buffer_{};
};

}  // namespace vumo::vad
