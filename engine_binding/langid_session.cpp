/*
 * Runs language identification through the engine's C calls and copies the answer into owned C++
 * values. open starts an engine session and stores it beside its own copy of the model; run checks
 * and converts the allowed labels, takes the model's lock, runs the samples and then reads the
 * candidates back by index. The session pointer has one owner at a time, and the destructor frees
 * it.
 */
#include "engine_binding/langid_session.h"

#include <memory>

#include "engine_binding/engine_api.h"

namespace vumo::engine {

std::expected<LangidSession, EngineError> LangidSession::open(const EngineModel& model) {
  const EngineApi* api = engine_api();
  transcribe_langid_session_params params;
  zero_record(params);
  api->transcribe_langid_session_params_init(&params);
  params.n_threads = 0;
  transcribe_langid_session* session = nullptr;
  if (auto status = api->transcribe_langid_session_init(model.handle(), &params, &session); status != 0) {
    return std::unexpected(EngineError::from_status(status, "langid session init"));
  }
  return LangidSession(model, session);
}

LangidSession::LangidSession(LangidSession&& other) noexcept
    : model_(std::move(other.model_)), session_(other.session_) {
  // Two objects holding the same pointer would free it twice; with null here, the moved-from
  // object's destructor skips the free.
  other.session_ = nullptr;
}

LangidSession::~LangidSession() {
  if (session_) engine_api()->transcribe_langid_session_free(session_);
}

// The engine is told count, not samples.size(), so count must not exceed the span.
std::expected<LangidResult, EngineError> LangidSession::run(std::span<const float> samples, std::uint32_t count,
                                                            const std::optional<std::vector<std::string>>& allowed) {
  const EngineApi* api = engine_api();
  std::vector<std::unique_ptr<std::string>> labels;
  std::vector<const char*> label_ptrs;
  if (allowed) {
    if (allowed->empty()) {
      return std::unexpected(
          EngineError(EngineError::Kind::InvalidArgument, "allowed is empty; pass None for every label"));
    }
    for (const auto& label : *allowed) {
      if (auto pos = label.find('\0'); pos != std::string::npos) return std::unexpected(EngineError::nul(label, pos));
      // Each label gets its own heap string, so the c_str() pointers stay valid when the vector
      // grows. Plain strings would move, and a short text stored inside the string object would
      // move with them.
      labels.push_back(std::make_unique<std::string>(label));
      label_ptrs.push_back(labels.back()->c_str());
    }
  }
  transcribe_langid_params params;
  zero_record(params);
  api->transcribe_langid_params_init(&params);
  if (allowed) {
    if (label_ptrs.size() > kMaxEngineList) {
      return std::unexpected(EngineError(EngineError::Kind::InvalidArgument, "allowed list too long"));
    }
    params.allowed = label_ptrs.data();
    params.n_allowed = static_cast<std::uint32_t>(label_ptrs.size());
  }
  // Held to the end of the function, so the stream check, the run and the reading of its result
  // share one hold of the lock.
  auto guard = model_.lock();
  if (guard.stream_active()) {
    return std::unexpected(EngineError(EngineError::Kind::Busy,
                                       "a stream is active on this model; finish or drop it before langid run()"));
  }
  if (auto status = api->transcribe_langid_run(session_, samples.data(), count, &params); status != 0) {
    return std::unexpected(EngineError::from_status(status, "langid run"));
  }
  transcribe_langid_result result;
  zero_record(result);
  api->transcribe_langid_result_init(&result);
  if (auto status = api->transcribe_langid_get_result(session_, &result); status != 0) {
    return std::unexpected(EngineError::from_status(status, "langid result"));
  }
  LangidResult out;
  out.value = result.speech_ratio;
  for (std::int32_t i = 0; i < result.n_candidates; ++i) {
    transcribe_langid_candidate c;
    zero_record(c);
    api->transcribe_langid_candidate_init(&c);
    api->transcribe_langid_get_candidate(session_, i, &c);
    // Filled by position: the engine's rank lands in extra.
    out.candidates.push_back({lossy_utf8(c.label), lossy_utf8(c.name), c.code, c.p, c.rank});
  }
  return out;
}

}  // namespace vumo::engine
