// The model switch's view of the transcription manager: the file-busy flag,
// the single-load guard, the load itself and the model-load notice.
#pragma once

#include <optional>

#include "managers/model/active_model.h"
#include "managers/transcription/transcription_manager.h"

namespace vumo::transcription {

class ManagerTranscriptionControl final : public model::TranscriptionControl {
 public:
  explicit ManagerTranscriptionControl(TranscriptionManager manager) : manager_(std::move(manager)) {}

  bool is_file_busy() override { return manager_.is_file_job_busy(); }
  bool try_begin_loading() override;
  void end_loading() override { loading_.reset(); }
  std::expected<void, std::string> load_model(std::string_view model_id) override {
    return manager_.load_model(model_id);
  }
  // A notice of the model source, naming the model and the error.
  void raise_load_failed_notice(std::string_view model_name, std::string_view error) override;

 private:
  TranscriptionManager manager_;
  std::optional<LoadingGuard> loading_;  // held from try_begin_loading to end_loading
};

}  // namespace vumo::transcription
