// Voice-activity detection on a loaded voice-activity model: one
// probability per frame of fed samples.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine_binding/engine_error.h"
#include "engine_binding/engine_model.h"

namespace vumo::engine {

struct VadInfo {
  std::uint32_t sample_rate = 0;
  std::int32_t frame_size = 0;
};

// The model's sample rate and frame size ("vad info").
std::expected<VadInfo, EngineError> vad_info(const EngineModel& model);

class VadSession {
 public:
  // A streaming session: the engine keeps state between feeds.
  static std::expected<VadSession, EngineError> open(const EngineModel& model);
  VadSession(VadSession&& other) noexcept;
  VadSession& operator=(VadSession&&) = delete;
  // Frees the engine session, then lets go of the model.
  ~VadSession();

  // Feeds samples; returns the probabilities of the frames they completed.
  std::expected<std::vector<float>, EngineError> feed(std::span<const float> samples);
  void reset();

  const EngineModel& model() const { return model_; }

 private:
  VadSession(EngineModel model, transcribe_vad_session* session) : model_(std::move(model)), session_(session) {}
  EngineModel model_;
  transcribe_vad_session* session_;
};

}  // namespace vumo::engine
