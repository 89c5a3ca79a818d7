/*
 * Runs voice-activity detection through the engine's C interface, turning nonzero statuses into
 * EngineError. Records passed to the engine are zeroed, then given to the matching init function,
 * and only then adjusted or used. An opened session keeps its own EngineModel, and feeding or
 * resetting it happens under that model's lock.
 */
#include "engine_binding/vad_session.h"

#include <limits>

#include "engine_binding/engine_api.h"

namespace vumo::engine {

std::expected<VadInfo, EngineError> vad_info(const EngineModel& model) {
  const EngineApi* api = engine_api();
  transcribe_vad_info info;
  zero_record(info);
  api->transcribe_vad_info_init(&info);
  if (auto status = api->transcribe_vad_get_info(model.handle(), &info); status != 0) {
    return std::unexpected(EngineError::from_status(status, "vad info"));
  }
  return VadInfo{info.sample_rate, info.frame_size};
}

std::expected<VadSession, EngineError> VadSession::open(const EngineModel& model) {
  const EngineApi* api = engine_api();
  transcribe_vad_session_params params;
  zero_record(params);
  api->transcribe_vad_session_params_init(&params);
  // Set after the init call, which could otherwise overwrite it.
  params.streaming = 1;
  transcribe_vad_session* session = nullptr;
  if (auto status = api->transcribe_vad_session_init(model.handle(), &params, &session); status != 0) {
    return std::unexpected(EngineError::from_status(status, "vad session init"));
  }
  return VadSession(model, session);
}

// Clearing the source's pointer leaves one owner, so the moved-from object's destructor skips the
// free.
VadSession::VadSession(VadSession&& other) noexcept : model_(std::move(other.model_)), session_(other.session_) {
  other.session_ = nullptr;
}

VadSession::~VadSession() {
  if (session_) engine_api()->transcribe_vad_session_free(session_);
}

std::expected<std::vector<float>, EngineError> VadSession::feed(std::span<const float> samples) {
  const EngineApi* api = engine_api();
  // The engine takes a 32-bit signed count, so 2147483647 samples pass and one more is refused
  // before the cast below could change the value.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(EngineError(EngineError::Kind::InvalidArgument,
                                       fmt::format("length {} exceeds i32::MAX", samples.size())));
  }
  // Held until the return, so the probabilities read below belong to this feed and no other holder
  // of the lock can come between.
  auto guard = model_.lock();
  if (guard.stream_active()) {
    return std::unexpected(EngineError(EngineError::Kind::Busy,
                                       "a stream is active on this model; finish or drop it before vad stream_feed()"));
  }
  if (auto status = api->transcribe_vad_stream_feed(session_, samples.data(), static_cast<std::int32_t>(samples.size()));
      status != 0) {
    return std::unexpected(EngineError::from_status(status, "vad stream feed"));
  }
  transcribe_vad_result result;
  zero_record(result);
  api->transcribe_vad_result_init(&result);
  if (auto status = api->transcribe_vad_get_result(session_, &result); status != 0) {
    return std::unexpected(EngineError::from_status(status, "vad result"));
  }
  std::vector<float> probs;
  const float* p = api->transcribe_vad_probs(session_);
  // Copied out while the lock is still held. A null pointer or a count of zero gives an empty
  // vector, which is a success and not an error.
  if (p && result.n_probs > 0) probs.assign(p, p + result.n_probs);
  // Segments are copied by the engine's contract but unused by the detector.
  for (std::int32_t i = 0; i < result.n_segments; ++i) {
    transcribe_vad_segment segment;
    zero_record(segment);
    api->transcribe_vad_segment_init(&segment);
    api->transcribe_vad_get_segment(session_, i, &segment);
  }
  return probs;
}

// Takes the same lock as feed(), so a reset cannot fall between a feed and the reading of its
// results.
void VadSession::reset() {
  auto guard = model_.lock();
  (void)engine_api()->transcribe_vad_stream_reset(session_);
}

}  // namespace vumo::engine
