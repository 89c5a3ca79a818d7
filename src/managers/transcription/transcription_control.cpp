/*
 * Takes the manager's single-load guard for a model switch, keeping it in loading_ until
 * end_loading lets it go, and turns a failed load into an error notice.
 */
#include "managers/transcription/transcription_control.h"

namespace vumo::transcription {

bool ManagerTranscriptionControl::try_begin_loading() {
  auto guard = manager_.try_begin_loading();
  if (!guard) return false;
  loading_ = std::move(guard);
  return true;
}

void ManagerTranscriptionControl::raise_load_failed_notice(std::string_view model_name, std::string_view error) {
  manager_.raise_notice({notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error,
                         notices::NoticeSource::Model, std::string(model_name) + ": " + std::string(error)});
}

}  // namespace vumo::transcription
