/*
 * Answers questions about a model from the manager's registry, passing on only whether a path was
 * found or whether streaming is supported.
 */
#include "actions/manager_transcriber.h"

namespace vumo::actions {

std::expected<void, std::string> ManagerTranscriber::resolve_model_path(const std::string& model_id) {
  auto path = manager_.model_manager().get_model_path(model_id);
  if (!path) return std::unexpected(path.error());
  return {};
}

std::optional<bool> ManagerTranscriber::model_supports_streaming(const std::string& model_id) {
  auto info = manager_.model_manager().get_model_info(model_id);
  // Nullopt means no info was found, unlike false.
  if (!info) return std::nullopt;
  return info->supports_streaming;
}

}  // namespace vumo::actions
