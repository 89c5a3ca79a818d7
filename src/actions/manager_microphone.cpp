#include "actions/manager_microphone.h"

#include <thread>

#include "base/sync/thread.h"

namespace vumo::actions {

std::expected<void, RecordingStartFailure> ManagerMicrophone::try_start_recording(const std::string& binding_id,
                                                                                   VadMode vad) {
  auto started = manager_->try_start_recording(binding_id, static_cast<audio::VadMode>(vad));
  if (!started) {
    RecordingStartFailure failure{started.error().text(), RecordingStartFailure::Capture::None};
    if (auto kind = started.error().recorder_kind) {
      using Kind = recorder::RecorderErrorKind;
      failure.capture = *kind == Kind::DeviceUnavailable  ? RecordingStartFailure::Capture::DeviceUnavailable
                        : *kind == Kind::PermissionDenied ? RecordingStartFailure::Capture::PermissionDenied
                                                          : RecordingStartFailure::Capture::Other;
    }
    return std::unexpected(std::move(failure));
  }
  std::thread([ready = std::move(started->ready), manager = manager_, serial = started->serial]() mutable {
    set_current_thread_name("mic-readiness");
    audio::run_readiness_wait(std::move(ready), std::move(manager), serial);
  }).detach();
  return {};
}

std::expected<void, std::string> ManagerMicrophone::ensure_vad() {
  auto loaded = manager_->ensure_vad();
  if (!loaded) return std::unexpected(loaded.error().text());
  return {};
}

}  // namespace vumo::actions
