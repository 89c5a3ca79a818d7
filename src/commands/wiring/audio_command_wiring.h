// Registers the audio commands with the invoke dispatcher: the device lists,
// the microphone choice, channel, AirPods mode and mode, the channel count,
// the test sound and the recording flag.
//
// The microphone manager is fetched from the managed state at each call
// (`state.manage(std::shared_ptr<audio::AudioRecordingManager>)`): before
// start-up has made it, the changes only store their setting, which the
// manager reads when it is made, and `is_recording` answers false.
//
// Threads: the commands that block (device enumeration, stream close and
// reopen, playing a sound) are asynchronous commands and run on the
// dispatcher's runtime, never on the main thread; `is_recording` reads a flag.
#pragma once

#include <functional>

#include "audio_feedback/audio_feedback.h"
#include "commands/audio/audio_commands.h"
#include "ipc/dispatcher.h"
#include "settings/settings_store.h"

namespace vumo::commands {

struct AudioCommandDeps {
  // Stores a settings change; the process store by default.
  SettingsUpdate update_settings = process_settings_update();
  // The capture engine's input devices; PulseAudio's by default.
  InputDeviceLister list_input_devices = process_input_device_lister();
  // The test sound's settings, files and output. Its `output` also lists
  // the output devices.
  audio_feedback::FeedbackContext feedback;
};

// Registers every audio command.
void register_audio_commands(ipc::CommandRegistry& registry, AudioCommandDeps deps);

}  // namespace vumo::commands
