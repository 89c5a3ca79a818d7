// Handlers of the audio commands the web view calls: the microphone's
// channels, channel choice and AirPods mode, the input and output device
// lists, the microphone choice and mode, and the test sound. Each takes what
// it needs and its decoded arguments and returns its answer or the error
// text the web view shows unchanged. Argument decoding (camelCase keys,
// types and ranges) is the command bridge's.
//
// Every handler blocks its caller for its device enumeration or its stream
// close and reopen (possibly seconds); the bridge runs them off the main
// thread. Work that ends by an exception instead of a result answers
// "audio task join failed: " and the exception's text.
//
// Logs go to "vumo_app_lib::commands::audio".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_feedback/audio_feedback.h"
#include "ipc/surface_types.h"
#include "platform/sound_output/sound_output.h"
#include "settings/settings_types.h"

namespace vumo::commands {

// What the commands need of the microphone manager (AudioRecordingManager).
// Errors are the display texts of the manager's errors. Every call may
// block for seconds (it closes and reopens the microphone stream).
class MicrophoneControl {
 public:
  virtual ~MicrophoneControl() = default;
  // Refuses while a recording runs or stops; reopens an open stream with
  // the new channel and puts the old one back when that fails.
  virtual std::expected<void, std::string> set_selected_channel(std::optional<std::uint16_t> channel) = 0;
  // The same for the AirPods mode.
  virtual std::expected<void, std::string> set_airpods_mode(bool enabled) = 0;
  // Moves the microphone to `device_name` ("default": the system default)
  // and stores the choice (`selected_microphone`) once an open stream runs
  // on it; refused while recording, nothing stored when it fails.
  virtual std::expected<void, std::string> set_selected_microphone(const std::string& device_name) = 0;
  // Switches between always-on (false) and open-per-recording (true).
  virtual std::expected<void, std::string> update_mode(bool close_after_recording) = 0;
};

// One input device as the capture engine lists it.
struct InputDeviceEntry {
  std::string id;
  std::string name;
  bool is_default = false;
  std::optional<std::uint16_t> channels;
};
// Lists the input devices; the error is the capture error's display text.
using InputDeviceLister = std::function<std::expected<std::vector<InputDeviceEntry>, std::string>()>;
// The capture engine's listing of the process (PulseAudio sources).
InputDeviceLister process_input_device_lister();

// Loads the settings, applies the change and writes them under the store's
// lock; the error is the write's.
using SettingsUpdate =
    std::function<std::expected<void, std::string>(const std::function<void(settings::AppSettings&)>& change)>;
// The process's settings store (`settings::update_settings`).
SettingsUpdate process_settings_update();

// One entry of a device list, as the pages receive it.
using AudioDevice = ipc::AudioDevice;

// `get_microphone_channels`: the channel count of the first device named
// `device_name` (byte for byte), or of the first default device when the
// name is "default" in any letter case; 1 when there is none or it reports
// no count.
std::expected<std::uint16_t, std::string> get_microphone_channels(const InputDeviceLister& list,
                                                                  std::string_view device_name);

// `set_selected_channel` and `change_airpods_mode_setting`: the manager
// first; only when it accepted the change is the setting stored. Without a
// manager yet (start-up has not made it), only the setting is stored: the
// manager reads it when it is made.
std::expected<void, std::string> set_selected_channel(MicrophoneControl* manager, const SettingsUpdate& update,
                                                      std::optional<std::uint16_t> channel);
std::expected<void, std::string> change_airpods_mode_setting(MicrophoneControl* manager,
                                                             const SettingsUpdate& update, bool enabled);

// `get_available_microphones`: the default entry, then every input device
// (index = its id), in the listing's order.
std::expected<std::vector<AudioDevice>, std::string> get_available_microphones(const InputDeviceLister& list);
// `get_available_output_devices`: the default entry, then every output
// device numbered from 0 (a device without a name is "Unknown").
std::expected<std::vector<AudioDevice>, std::string> get_available_output_devices(platform::SoundOutput& output);

// `set_selected_microphone`: the manager moves the stream and stores the
// choice ("default" stores none); a refusal (while recording) or a failure
// stores nothing and leaves the stream as it was. Without a manager yet only
// the setting is stored.
std::expected<void, std::string> set_selected_microphone(MicrophoneControl* manager, const SettingsUpdate& update,
                                                         std::string_view device_name);
// `update_microphone_mode`: the setting is stored first (the user's request,
// read at the next start), then the manager applies it; a manager failure
// leaves the setting stored and the manager in its old mode.
std::expected<void, std::string> update_microphone_mode(MicrophoneControl* manager, const SettingsUpdate& update,
                                                        bool always_on);

// `play_test_sound`: "start" or "stop" plays that sound of the current theme
// and answers once it has played (whether or not the cues are switched on);
// any other text is logged ("Unknown sound type: {}") and plays nothing. A
// sound that cannot be played answers "Failed to play sound '{}': {}".
std::expected<void, std::string> play_test_sound(const audio_feedback::FeedbackContext& ctx,
                                                 std::string_view sound_type);

}  // namespace vumo::commands
