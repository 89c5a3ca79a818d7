// Language identification on a loaded language-identification model.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine_binding/engine_error.h"
#include "engine_binding/engine_model.h"

namespace vumo::engine {

struct LangidCandidate {
  std::string label;
  std::string name;
  std::int32_t code = 0;
  float p = 0;
  std::int32_t extra = 0;  // passed through from the engine, unread
  bool operator==(const LangidCandidate&) const = default;
};

struct LangidResult {
  std::vector<LangidCandidate> candidates;
  float value = 0;  // the engine's float beside the candidate count
};

class LangidSession {
 public:
  static std::expected<LangidSession, EngineError> open(const EngineModel& model);
  LangidSession(LangidSession&& other) noexcept;
  LangidSession& operator=(LangidSession&&) = delete;
  // Frees the engine session, then lets go of the model.
  ~LangidSession();

  // allowed: none means every label; an empty list is refused.
  std::expected<LangidResult, EngineError> run(std::span<const float> samples, std::uint32_t count,
                                               const std::optional<std::vector<std::string>>& allowed);

 private:
  LangidSession(EngineModel model, transcribe_langid_session* session)
      : model_(std::move(model)), session_(session) {}
  EngineModel model_;
  transcribe_langid_session* session_;
};

}  // namespace vumo::engine
