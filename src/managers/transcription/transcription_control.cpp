#include "managers/transcription/transcription_control.h"

namespace vumo::transcription {

void ManagerTranscriptionControl::raise_load_failed_notice(std::string_view model_name, std::string_view error) {
  manager_.raise_notice({notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error,
                         notices::NoticeSource::Model, std::string(model_name) + ": " + std::string(error)});
}

}  // namespace vumo::transcription
