// The `silero` voice-activity backend: the Silero model file run inside the
// process through the speech engine's voice-activity session.
//
// The engine reports the model's frame size; the session is a stream, so
// each feed continues from the previous one until `reset`. Every engine call
// runs under the model's lock, which also keeps a feed away from a live
// transcription stream on the same model.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "audio_toolkit/vad/vad.h"
#include "engine_binding/engine_model.h"
#include "engine_binding/vad_session.h"

namespace vumo::vad {

// The model file, relative to the application's resource directory.
inline constexpr std::string_view kSileroModelResource = "resources/models/silero-vad-v6.2-F32.gguf";

class SileroVad final : public ProbabilityVad {
 public:
  static constexpr float kThreshold = 0.3f;

  // Initialises the engine's CPU backend once per process, loads the model
  // at `model_path` and opens a session on it. Errors carry the texts
  // "Failed to create SileroVad: " + the step's failure.
  static std::expected<std::unique_ptr<SileroVad>, std::string> create(
      const std::filesystem::path& model_path);

  std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) override;
  std::size_t frame_size() const override { return frame_size_; }
  void reset() override { session_.reset(); }
  std::expected<std::vector<float>, std::string> frame_probabilities(
      std::span<const float> samples) override;

 private:
  SileroVad(engine::VadSession session, std::size_t frame_size)
      : session_(std::move(session)), frame_size_(frame_size) {}

  engine::VadSession session_;  // holds the model
  std::size_t frame_size_;
};

}  // namespace vumo::vad
