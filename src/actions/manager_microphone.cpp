#include "actions/manager_microphone.h"

#include <thread>

#include "base/sync/thread.h"

namespace vumo::actions {

RecordingStartFailure recording_failure_of(const audio::AudioError& error) {
  RecordingStartFailure failure{error.text(), RecordingStartFailure::Capture::None};
  if (auto kind = error.recorder_kind) {
    using Kind = recorder::RecorderErrorKind;
    failure.capture = *kind == Kind::DeviceUnavailable || *kind == Kind::DeviceLost
                          ? RecordingStartFailure::Capture::DeviceUnavailable
                      : *kind == Kind::PermissionDenied ? RecordingStartFailure::Capture::PermissionDenied
                                                        : RecordingStartFailure::Capture::Other;
  }
  return failure;
}

std::expected<void, RecordingStartFailure> ManagerMicrophone::try_start_recording(const std::string& binding_id,
                                                                                   VadMode vad) {
  auto started = manager_->try_start_recording(binding_id, static_cast<audio::VadMode>(vad));
  if (!started) return std::unexpected(recording_failure_of(started.error()));
  std::thread([ready = std::move(started->ready), manager = manager_, serial = started->serial]() mutable {
    set_current_thread_name("mic-readiness");
    audio::run_readiness_wait(std::move(ready), std::move(manager), serial);
  }).detach();
  return {};
}

std::optional<RecordingStartFailure> ManagerMicrophone::recording_failure() {
  auto failure = manager_->last_recording_failure();
  if (!failure) return std::nullopt;
  return recording_failure_of(*failure);
}

std::expected<void, std::string> ManagerMicrophone::ensure_vad() {
  auto loaded = manager_->ensure_vad();
  if (!loaded) return std::unexpected(loaded.error().text());
  return {};
}

}  // namespace vumo::actions
