/*
 * Forwards each MicrophoneControl call to the shared AudioRecordingManager, with text_of turning
 * its AudioError into the plain text the commands expect.
 */
#include "commands/audio/manager_microphone_control.h"

namespace vumo::commands {

namespace {

std::expected<void, std::string> text_of(std::expected<void, audio::AudioError> result) {
  if (!result) return std::unexpected(result.error().text());
  return {};
}

}  // namespace

std::expected<void, std::string> ManagerMicrophoneControl::set_selected_channel(std::optional<std::uint16_t> channel) {
  return text_of(manager_->set_selected_channel(channel));
}

std::expected<void, std::string> ManagerMicrophoneControl::set_airpods_mode(bool enabled) {
  return text_of(manager_->set_airpods_mode(enabled));
}

std::expected<void, std::string> ManagerMicrophoneControl::set_selected_microphone(const std::string& device_name) {
  return text_of(manager_->set_selected_microphone(device_name));
}

std::expected<void, std::string> ManagerMicrophoneControl::update_mode(bool close_after_recording) {
  // The manager's flag means always-on, the opposite of this parameter: false here asks for a
  // stream that stays open and is passed on as true.
  return text_of(manager_->update_mode(!close_after_recording));
}

}  // namespace vumo::commands
