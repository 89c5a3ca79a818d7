/*
 * Runs a Silero model through the engine library as a voice detector. `create` loads and checks
 * the model, then opens the session that the detector keeps. Both scoring paths go through
 * `frame_probabilities`, and `push_frame` is that call for exactly one frame plus a threshold.
 */
#include "audio_toolkit/vad/silero.h"

#include <fmt/core.h>

#include "engine_binding/engine_process.h"

namespace vumo::vad {
namespace {

std::string create_failed(const std::string& inner) {
  return "Failed to create SileroVad: " + inner;
}

}  // namespace

std::expected<std::unique_ptr<SileroVad>, std::string> SileroVad::create(
    const std::filesystem::path& model_path) {
  // Checked before loading, so a broken backend is reported as such and not as a model failure.
  if (const auto& failure = engine::in_process_cpu_backend_failure())
    return std::unexpected(
        create_failed("Failed to initialize transcribe.cpp CPU backend: " + *failure));

  engine::LoadOptions options;
  options.backend = engine::Backend::Cpu;
  auto model = engine::EngineModel::load(model_path.string(), options);
  if (!model)
    return std::unexpected(create_failed("Failed to load VAD model: " + model.error().to_string()));

  auto info = engine::vad_info(*model);
  if (!info)
    return std::unexpected(create_failed("Model does not support VAD: " + info.error().to_string()));
  // The frame size is later used as a divisor and converted to an unsigned type, so zero and
  // negative values must stop here.
  if (info->sample_rate != 16000 || info->frame_size <= 0)
    return std::unexpected(create_failed(fmt::format(
        "unsupported VAD model: {} Hz, {} samples per frame", info->sample_rate, info->frame_size)));

  auto session = engine::VadSession::open(*model);
  if (!session)
    return std::unexpected(create_failed("Failed to create VAD session: " + session.error().to_string()));
  // The session holds the model from here on; our own handle goes.
  return std::unique_ptr<SileroVad>(
      new SileroVad(std::move(*session), static_cast<std::size_t>(info->frame_size)));
}

std::expected<std::vector<float>, std::string> SileroVad::frame_probabilities(
    std::span<const float> samples) {
  // Only whole frames are accepted; an empty input passes this check as zero frames.
  if (samples.size() % frame_size_ != 0)
    return std::unexpected(not_whole_frames(frame_size_, samples.size()));
  auto probs = session_.feed(samples);
  if (!probs) return std::unexpected("Silero VAD error: " + probs.error().to_string());
  const std::size_t frames = samples.size() / frame_size_;
  // Guarantees one probability per frame, which `push_frame` relies on when it reads the first
  // element.
  if (probs->size() != frames)
    return std::unexpected(
        fmt::format("Silero VAD returned {} probabilities for {} frames", probs->size(), frames));
  return std::move(*probs);
}

std::expected<VadFrame, std::string> SileroVad::push_frame(std::span<const float> frame) {
  // With exactly one frame the count check above ensures a single probability, so the result is
  // not empty.
  if (frame.size() != frame_size_) return std::unexpected(wrong_frame_length(frame_size_, frame.size()));
  auto probs = frame_probabilities(frame);
  if (!probs) return std::unexpected(std::move(probs.error()));
  // A NaN compares false and counts as noise.
  return probs->front() > kThreshold ? VadFrame::speech(frame) : VadFrame::noise();
}

}  // namespace vumo::vad
