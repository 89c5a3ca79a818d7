// MicrophoneControl over the application's AudioRecordingManager.
//
// The channel and AirPods-mode changes refuse while a recording runs or
// stops, close an open stream, store the new value and reopen it, and put
// the previous value (the stored setting, which the commands keep in step
// with the manager) back when the reopening fails. The device and mode
// updates forget the resolved device and reopen an open stream, or switch
// the manager's mode.
//
// Threads: as the manager's; every call may block for seconds.
#pragma once

#include <functional>
#include <memory>

#include "commands/audio/audio_commands.h"
#include "managers/audio/audio_recording_manager.h"

namespace vumo::commands {

class ManagerMicrophoneControl final : public MicrophoneControl {
 public:
  ManagerMicrophoneControl(std::shared_ptr<audio::AudioRecordingManager> manager,
                           std::function<settings::AppSettings()> get_settings);

  std::expected<void, std::string> set_selected_channel(std::optional<std::uint16_t> channel) override;
  std::expected<void, std::string> set_airpods_mode(bool enabled) override;
  std::expected<void, std::string> update_selected_device() override;
  std::expected<void, std::string> update_mode(bool close_after_recording) override;

 private:
  // Refuses unless idle; stores the new value (reopening an open stream) and
  // restores the old one when the reopening fails.
  std::expected<void, std::string> change_and_reopen(const char* refusal, const std::function<void()>& store_new,
                                                     const std::function<void()>& restore_old);

  std::shared_ptr<audio::AudioRecordingManager> manager_;
  std::function<settings::AppSettings()> get_settings_;
};

}  // namespace vumo::commands
