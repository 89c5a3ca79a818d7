// For tests: the microphone manager's environment over the capture engine's
// scripted backend. Devices and recorders come from the backend, the
// voice-activity detector hears only noise and the output volume is a fake;
// the settings functions are left to the test.
//
//   auto backend = std::make_shared<recorder::FakeBackend>();
//   audio::AudioManagerEnvironment env = audio::testing::scripted_environment(backend);
//   env.get_settings = [&] { return settings; };
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The application's microphone manager over an always-on scripted device
// whose stream a ticker keeps feeding `samples` each millisecond (a
// recorder's stop needs capture callbacks). `recording_failed` is the
// manager's report of a microphone that fails while a recording runs.
//
//   FedMicrophone mic(std::vector<float>(16, 0.25f));
//   mic.manager->try_start_recording("transcribe", VadMode::Off);
class FedMicrophone {
 public:
  explicit FedMicrophone(std::vector<float> samples,
                         std::function<void(const std::string&, const AudioError&)> recording_failed = {}) {
    backend->add_device({.id = "fake:desk", .name = "Desk Mic", .backend = "Fake", .is_default = true},
                        {16000, 1, recorder::SampleFormat::F32});
    settings::AppSettings settings;
    settings.always_on_microphone = true;
    AudioManagerEnvironment env = scripted_environment(backend);
    env.get_settings = [settings] { return settings; };
    env.recording_failed = std::move(recording_failed);
    manager = AudioRecordingManager::create(env, [](std::vector<float>) {}, {});
    ticker_ = std::jthread([backend = backend, samples = std::move(samples)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto s = backend->stream()) s->push_f32(samples);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  FedMicrophone(const FedMicrophone&) = delete;
  FedMicrophone& operator=(const FedMicrophone&) = delete;

  std::shared_ptr<recorder::FakeBackend> backend = std::make_shared<recorder::FakeBackend>();
  std::shared_ptr<AudioRecordingManager> manager;

 private:
  std::jthread ticker_;  // last: stopped before what it feeds goes
};

}  // namespace vumo::audio::testing
