// For tests: the microphone manager's environment over the capture engine's
// scripted backend. Devices and recorders come from the backend, the
// voice-activity detector hears only noise and the output volume is a fake;
// the settings functions are left to the test.
//
//   auto backend = std::make_shared<recorder::FakeBackend>();
//   audio::AudioManagerEnvironment env = audio::testing::scripted_environment(backend);
//   env.get_settings = [&] { return settings; };
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "managers/audio/audio_recording_manager.h"
#include "pello-recorder/src/backend/fake_backend.h"
#include "pello-recorder/src/backend/host_backend.h"

namespace vumo::audio::testing {

// A detector that never hears speech.
class SilentVad final : public vad::VoiceActivityDetector {
 public:
  std::expected<vad::VadFrame, std::string> push_frame(std::span<const float>) override {
    return vad::VadFrame::noise();
  }
  std::size_t frame_size() const override { return 256; }
  void reset() override {}
};

inline AudioManagerEnvironment scripted_environment(std::shared_ptr<recorder::FakeBackend> backend) {
  AudioManagerEnvironment env;
  env.list_input_devices = [backend] { return recorder::list_input_devices(*backend); };
  env.open_recorder = [backend](recorder::RecorderConfig config) {
    recorder::RecorderEnvironment e;
    e.backend = backend;
    return recorder::Recorder::open(std::move(config), e);
  };
  env.create_vad = [](settings::VadBackend) -> std::expected<std::unique_ptr<vad::VoiceActivityDetector>, std::string> {
    return std::make_unique<SilentVad>();
  };
  env.output_volume = std::make_shared<platform::FakeOutputVolume>();
  return env;
}

}  // namespace vumo::audio::testing
