/*
 * Adapts the transcription manager, the model manager and the stored settings to the interface the
 * headless modes call. Calls that need a manager go through the two private accessors, which throw
 * when it is absent. Failures reported by the managers themselves come back as values instead.
 */
#include "lib/startup/headless_backend.h"

#include <stdexcept>
#include <utility>

#include "settings/settings_store.h"

namespace vumo::app {

ManagersBackend::ManagersBackend(std::shared_ptr<model::ModelManager> models,
                                 std::optional<transcription::TranscriptionManager> transcription)
    : models_(std::move(models)), transcription_(std::move(transcription)) {}

model::ModelManager& ManagersBackend::models() {
  if (!models_) throw std::logic_error("the model manager is not in the shared state");
  return *models_;
}

transcription::TranscriptionManager& ManagersBackend::transcription() {
  if (!transcription_) throw std::logic_error("the transcription manager is not in the shared state");
  return *transcription_;
}

std::optional<std::vector<engine::DeviceInfo>> ManagersBackend::list_compute_devices() {
  return transcription().list_compute_devices();
}

std::vector<model::ModelInfo> ManagersBackend::available_models() { return models().get_available_models(); }

// Read from the settings on each call, not kept here, so the settings store must be open before
// this is used.
std::string ManagersBackend::selected_model() { return settings::get_settings().selected_model; }

std::expected<void, std::string> ManagersBackend::load_model(const std::string& id,
                                                             std::optional<std::uint64_t> device_index) {
  return transcription().load_model(id, device_index);
}

std::optional<cli::HeadlessBackend::Compute> ManagersBackend::loaded_compute() {
  auto info = transcription().loaded_info();
  // No loaded info is passed on as an empty result, not as an error.
  if (!info) return std::nullopt;
  return Compute{info->backend, info->device};
}

std::expected<std::string, std::string> ManagersBackend::transcribe(std::vector<float> samples,
                                                                    Clock::time_point started) {
  auto result = transcription().transcribe(std::move(samples), started);
  // The interface carries errors as plain text, so the manager's typed error is flattened here.
  if (!result) return std::unexpected(result.error().to_string());
  return std::move(result->text);
}

void ManagersBackend::unload_model() {
  // Tests the member directly, because the accessor would throw where this call must do nothing.
  if (transcription_) transcription_->unload_model();
}

}  // namespace vumo::app
