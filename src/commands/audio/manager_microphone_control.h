// MicrophoneControl over the application's AudioRecordingManager: each call
// is the manager's own operation (see audio_recording_manager.h), which
// refuses while a recording runs or stops, reopens an open stream with the
// new value and puts the previous one back when that fails.
//
// Threads: as the manager's; every call may block for seconds.
#pragma once

#include <memory>

#include "commands/audio/audio_commands.h"
#include "managers/audio/audio_recording_manager.h"

namespace vumo::commands {

class ManagerMicrophoneControl final : public MicrophoneControl {
 public:
  explicit ManagerMicrophoneControl(std::shared_ptr<audio::AudioRecordingManager> manager)
      : manager_(std::move(manager)) {}

  std::expected<void, std::string> set_selected_channel(std::optional<std::uint16_t> channel) override;
  std::expected<void, std::string> set_airpods_mode(bool enabled) override;
  std::expected<void, std::string> set_selected_microphone(const std::string& device_name) override;
  std::expected<void, std::string> update_mode(bool close_after_recording) override;

 private:
  std::shared_ptr<audio::AudioRecordingManager> manager_;
};

}  // namespace vumo::commands
