// The headless modes' view of the application: the model manager, the
// settings and the engine supervisor that loads and runs models in a worker
// process.
#pragma once

#include <memory>
#include <thread>

#include "cli/headless/headless.h"
#include "engine_supervisor/supervisor/supervisor.h"
#include "managers/model/model_manager.h"

namespace vumo::app {

class ManagersBackend final : public cli::HeadlessBackend {
 public:
  // Starts the engine supervisor thread; `models` may be null only in
  // tests of the failure path (every model call then fails).
  explicit ManagersBackend(std::shared_ptr<model::ModelManager> models);
  ~ManagersBackend() override;

  std::optional<std::vector<engine::DeviceInfo>> list_compute_devices() override;
  std::vector<model::ModelInfo> available_models() override;
  std::string selected_model() override;
  std::expected<void, std::string> load_model(const std::string& id,
                                              std::optional<std::uint64_t> device_index) override;
  std::optional<std::string> loaded_backend() override;
  std::expected<std::string, std::string> transcribe(std::vector<float> samples,
                                                     Clock::time_point started) override;
  void unload_model() override;

 private:
  model::ModelManager& models();

  std::shared_ptr<model::ModelManager> models_;
  std::shared_ptr<engine_supervisor::supervisor::SupervisorShared> shared_;
  // Reset before the thread is joined: the thread ends once it is gone.
  std::optional<Sender<engine_supervisor::supervisor::SupervisorCommand>> commands_;
  std::jthread thread_;
};

}  // namespace vumo::app
