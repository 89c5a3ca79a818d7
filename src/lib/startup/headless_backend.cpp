#include "lib/startup/headless_backend.h"

#include <stdexcept>

#include "core/sync/channel.h"
#include "settings/settings_store.h"

namespace vumo::app {

namespace sup = engine_supervisor::supervisor;

ManagersBackend::ManagersBackend(std::shared_ptr<model::ModelManager> models)
    : models_(std::move(models)), shared_(std::make_shared<sup::SupervisorShared>()) {
  auto [tx, thread] = sup::start_supervisor(shared_);
  commands_.emplace(std::move(tx));
  thread_ = std::move(thread);
}

ManagersBackend::~ManagersBackend() {
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

model::ModelManager& ManagersBackend::models() {
  if (!models_) throw std::logic_error("the model manager is not in the shared state");
  return *models_;
}

std::optional<std::vector<engine::DeviceInfo>> ManagersBackend::list_compute_devices() {
  return sup::list_compute_devices(*shared_);
}

std::vector<model::ModelInfo> ManagersBackend::available_models() { return models().get_available_models(); }

std::string ManagersBackend::selected_model() { return settings::get_settings().selected_model; }

std::expected<void, std::string> ManagersBackend::load_model(const std::string& id,
                                                             std::optional<std::uint64_t> device_index) {
  auto path = models().get_model_path(id);
  if (!path) return std::unexpected(path.error());
  sup::LoadRequest request{path->string(),
                           device_index ? engine_supervisor::protocol::DeviceSelection::by_index(*device_index)
                                        : engine_supervisor::protocol::DeviceSelection::automatic(),
                           engine::Backend::Auto};
  auto [reply, rx] = make_channel<std::expected<engine_supervisor::protocol::LoadedInfo, sup::TranscribeError>>();
  commands_->send(sup::command::Load{std::move(request), std::move(reply)});
  auto answer = rx.recv();
  if (!answer) return std::unexpected(std::string("the engine supervisor stopped"));
  if (!*answer) return std::unexpected(answer->error().to_string());
  return {};
}

std::optional<std::string> ManagersBackend::loaded_backend() {
  auto info = shared_->loaded_info_copy();
  if (!info) return std::nullopt;
  return info->backend;
}

std::expected<std::string, std::string> ManagersBackend::transcribe(std::vector<float> samples,
                                                                    Clock::time_point) {
  if (samples.empty()) return std::string();
  auto [reply, rx] = make_channel<std::expected<engine::Transcript, sup::TranscribeError>>();
  commands_->send(sup::command::Transcribe{engine::RunOptions{}, std::move(samples),
                                           shared_->cancel_generation.load(), std::move(reply)});
  auto answer = rx.recv();
  if (!answer) return std::unexpected(std::string("the engine supervisor stopped"));
  if (!*answer) return std::unexpected(answer->error().to_string());
  return std::move((*answer)->text);
}

void ManagersBackend::unload_model() {
  auto [reply, rx] = make_channel<sup::Ack>();
  commands_->send(sup::command::Unload{std::move(reply)});
  rx.recv();
}

}  // namespace vumo::app
