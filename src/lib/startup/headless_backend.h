// The headless modes' view of the application: the transcription manager
// (which owns the engine supervisor), the model manager and the settings.
#pragma once

#include <memory>
#include <optional>

#include "cli/headless/headless.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"

namespace vumo::app {

class ManagersBackend final : public cli::HeadlessBackend {
 public:
  // Either manager may be missing only through a programming error; every
  // call that needs it then fails as an unexpected failure.
  ManagersBackend(std::shared_ptr<model::ModelManager> models,
                  std::optional<transcription::TranscriptionManager> transcription);

  std::optional<std::vector<engine::DeviceInfo>> list_compute_devices() override;
  std::vector<model::ModelInfo> available_models() override;
  std::string selected_model() override;
  std::expected<void, std::string> load_model(const std::string& id,
                                              std::optional<std::uint64_t> device_index) override;
  std::optional<Compute> loaded_compute() override;
  std::expected<std::string, std::string> transcribe(std::vector<float> samples,
                                                     Clock::time_point started) override;
  // Nothing when there is no transcription manager.
  void unload_model() override;

 private:
  model::ModelManager& models();
  transcription::TranscriptionManager& transcription();

  std::shared_ptr<model::ModelManager> models_;
  std::optional<transcription::TranscriptionManager> transcription_;
};

}  // namespace vumo::app
