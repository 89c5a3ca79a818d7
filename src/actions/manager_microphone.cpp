#include "actions/manager_microphone.h"

#include <thread>
#include <utility>

#include "base/sync/thread.h"

namespace vumo::actions {

RecordingStartFailure recording_failure_of(const audio::AudioError& error) {
  return {error.text(), audio::capture_failure_of(error)};
}

std::expected<void, RecordingStartFailure> ManagerMicrophone::started(
    std::expected<audio::RecordingStart, audio::AudioError> start) {
  if (!start) return std::unexpected(recording_failure_of(start.error()));
  std::thread([ready = std::move(start->ready), manager = manager_, serial = start->serial]() mutable {
    set_current_thread_name("mic-readiness");
    audio::run_readiness_wait(std::move(ready), std::move(manager), serial);
  }).detach();
  return {};
}

std::expected<void, RecordingStartFailure> ManagerMicrophone::try_start_recording(const std::string& binding_id,
                                                                                   VadMode vad) {
  return started(manager_->try_start_recording(binding_id, static_cast<audio::VadMode>(vad)));
}

std::expected<void, RecordingStartFailure> ManagerMicrophone::try_start_recording_ahead(
    const std::string& binding_id, VadMode vad, std::chrono::nanoseconds wait) {
  if (!manager_->wait_until_idle(wait))
    return std::unexpected(RecordingStartFailure{"The previous recording did not end in time",
                                                 RecordingStartFailure::Capture::None});
  return started(manager_->try_start_recording(binding_id, static_cast<audio::VadMode>(vad), /*live_feed=*/false));
}

bool ManagerMicrophone::set_aside_recording(const std::string& binding_id) {
  // Held from the stop to the keeping: a full cancel drops what is set
  // aside only once it is kept, or finds the recording still running.
  std::lock_guard lock(set_aside_mutex_);
  auto samples = manager_->finish_recording(binding_id, manager_->stop_generation());
  // A recording a cancel discarded first leaves nothing behind: an entry
  // without samples would be taken by the next dictation of the binding.
  if (!samples) return false;
  set_aside_ = SetAside{binding_id, std::move(*samples)};
  return true;
}

bool ManagerMicrophone::holds_set_aside(const std::string& binding_id) {
  std::lock_guard lock(set_aside_mutex_);
  return set_aside_ && set_aside_->binding_id == binding_id;
}

std::optional<std::vector<float>> ManagerMicrophone::take_recording(const std::string& binding_id,
                                                                    std::uint64_t cancel_generation) {
  {
    std::lock_guard lock(set_aside_mutex_);
    if (set_aside_ && set_aside_->binding_id == binding_id) {
      auto kept = std::exchange(set_aside_, std::nullopt);
      if (manager_->stop_generation() != cancel_generation) return std::nullopt;
      return std::move(kept->samples);
    }
  }
  return manager_->finish_recording(binding_id, cancel_generation);
}

bool ManagerMicrophone::cancel_recording() {
  bool was_recording = manager_->is_recording();
  // The running recording goes first: one being set aside meanwhile is
  // either discarded here or kept before the set-aside goes below.
  manager_->cancel_recording();
  std::lock_guard lock(set_aside_mutex_);
  if (set_aside_) was_recording = true;
  set_aside_.reset();
  return was_recording;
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
