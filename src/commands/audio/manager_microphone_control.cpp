#include "commands/audio/manager_microphone_control.h"

namespace vumo::commands {

ManagerMicrophoneControl::ManagerMicrophoneControl(std::shared_ptr<audio::AudioRecordingManager> manager,
                                                   std::function<settings::AppSettings()> get_settings)
    : manager_(std::move(manager)), get_settings_(std::move(get_settings)) {}

std::expected<void, std::string> ManagerMicrophoneControl::change_and_reopen(
    const char* refusal, const std::function<void()>& store_new, const std::function<void()>& restore_old) {
  if (manager_->recording_status().kind != audio::RecordingStatus::Kind::Idle) {
    return std::unexpected(std::string(refusal));
  }
  if (!manager_->is_stream_open()) {
    store_new();
    return {};
  }
  manager_->stop_microphone_stream();
  store_new();
  if (auto reopened = manager_->start_microphone_stream(); !reopened) {
    restore_old();
    return std::unexpected(reopened.error().text());
  }
  return {};
}

std::expected<void, std::string> ManagerMicrophoneControl::set_selected_channel(std::optional<std::uint16_t> channel) {
  const auto old = get_settings_().selected_channel;
  return change_and_reopen(
      "Cannot change the input channel while recording", [&] { manager_->set_selected_channel(channel); },
      [&] { manager_->set_selected_channel(old); });
}

std::expected<void, std::string> ManagerMicrophoneControl::set_airpods_mode(bool enabled) {
  const bool old = get_settings_().airpods_mode;
  return change_and_reopen(
      "Cannot change AirPods mode while recording", [&] { manager_->set_airpods_mode(enabled); },
      [&] { manager_->set_airpods_mode(old); });
}

std::expected<void, std::string> ManagerMicrophoneControl::update_selected_device() {
  manager_->forget_resolved_device();
  if (!manager_->is_stream_open()) return {};
  manager_->stop_microphone_stream();
  if (auto reopened = manager_->start_microphone_stream(); !reopened) return std::unexpected(reopened.error().text());
  return {};
}

std::expected<void, std::string> ManagerMicrophoneControl::update_mode(bool close_after_recording) {
  if (auto changed = manager_->update_mode(!close_after_recording); !changed) {
    return std::unexpected(changed.error().text());
  }
  return {};
}

}  // namespace vumo::commands
