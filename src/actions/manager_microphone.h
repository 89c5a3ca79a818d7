// `DictationMicrophone` over the application's `AudioRecordingManager`.
#pragma once

#include <memory>
#include <mutex>

#include "actions/dictation.h"
#include "managers/audio/audio_recording_manager.h"

namespace vumo::actions {

// Forwards dictation calls to the shared recording manager and adds one slot for a finished
// recording whose samples are collected later. Setting aside finishes the recording into the slot;
// taking looks there first and otherwise finishes the recording through the manager.
class ManagerMicrophone final : public DictationMicrophone {
 public:
  explicit ManagerMicrophone(std::shared_ptr<audio::AudioRecordingManager> manager) : manager_(std::move(manager)) {}

  bool is_recording() override { return manager_->is_recording(); }
  std::optional<std::string> recording_binding() override {
    auto status = manager_->recording_status();
    if (status.kind != audio::RecordingStatus::Kind::Recording) return std::nullopt;
    return status.binding_id;
  }
  std::uint64_t cancel_generation() override { return manager_->stop_generation(); }
  // Starts the readiness wait of a started recording on a detached thread.
  std::expected<void, RecordingStartFailure> try_start_recording(const std::string& binding_id, VadMode vad) override;
  std::expected<void, std::string> ensure_vad() override;
  void advance_recording_generation() override { manager_->advance_recording_serial(); }
  void restore_output_mute() override { manager_->remove_mute(); }
  // Fails with `Capture::None` if the manager is not idle within `wait`. `vad` is cast by number,
  // so both `VadMode` enums must keep matching values.
  std::expected<void, RecordingStartFailure> try_start_recording_ahead(const std::string& binding_id, VadMode vad,
                                                                        std::chrono::nanoseconds wait) override;
  bool set_aside_recording(const std::string& binding_id) override;
  bool holds_set_aside(const std::string& binding_id) override;
  // A slot matching the binding is emptied even when the result is nullopt: asked for with
  // generation 4 while the manager is at 5, its samples are dropped.
  std::optional<std::vector<float>> take_recording(const std::string& binding_id,
                                                   std::uint64_t cancel_generation) override;
  bool digital_silence() override { return manager_->last_recording_silent(); }
  std::optional<RecordingStartFailure> recording_failure() override;
  // Also true when only set-aside samples were dropped, whichever binding they belong to.
  bool cancel_recording() override;
  bool discard_recording() override { return manager_->discard_running_recording(); }

 private:
  struct SetAside {
    std::string binding_id;
    std::vector<float> samples;
  };
  // Starts the readiness wait of a started recording on a detached thread.
  std::expected<void, RecordingStartFailure> started(
      std::expected<audio::RecordingStart, audio::AudioError> start);

  std::shared_ptr<audio::AudioRecordingManager> manager_;
  // Held across the manager's finish call when setting aside, so a cancel cannot clear the slot
  // between stop and store.
  std::mutex set_aside_mutex_;
  // Shared by all bindings: a later successful set-aside replaces the earlier samples.
  std::optional<SetAside> set_aside_;
};

// The failure of a manager operation as a dictation sees it.
RecordingStartFailure recording_failure_of(const audio::AudioError& error);


}  // namespace vumo::actions
