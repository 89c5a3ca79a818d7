// The host backend over the PulseAudio host, against a private daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "pello-recorder/src/backend/host_backend.h"
#include "platform/system/system_values.h"
#include "tests/support/pulse_daemon.h"

namespace vumo::recorder {
namespace {

using namespace std::chrono_literals;

TEST(HostBackendPulse, ListsOpensAndCapturesTheDefaultMicrophone) {
  auto daemon = testing::PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_TRUE((*daemon)->add_pipe_source({.source_name = "vumo_mic_a", .description = "Desk Microphone"}));
  ASSERT_TRUE((*daemon)->add_pipe_source(
      {.source_name = "vumo_mic_b", .description = "Headset", .format = "s16le", .rate = 16000, .channels = 1}));
  ASSERT_TRUE((*daemon)->set_default_source("vumo_mic_a"));

  HostBackend backend(pulse_input_host(), platform::system_values());
  EXPECT_NE(backend.microphone_permission(), MicrophonePermission::Denied);  // nothing stored on Linux
  auto devices = backend.devices();
  ASSERT_TRUE(devices) << devices.error().message;
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0], (InputDevice{"pulseaudio:vumo_mic_a", "Desk Microphone", 0, "PulseAudio", true, true, 2, false}));
  EXPECT_EQ((*devices)[1], (InputDevice{"pulseaudio:vumo_mic_b", "Headset", 0, "PulseAudio", false, true, 1, false}));

  auto pending = backend.open(std::nullopt);
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ((*pending)->identity().id, "pulseaudio:vumo_mic_a");
  EXPECT_EQ((*pending)->format(), (StreamFormat{48000, 2, SampleFormat::F32}));

  std::mutex mutex;
  std::condition_variable changed;
  float peak = 0;
  std::size_t samples = 0;
  auto active = std::move(**pending).start(
      [&](const SampleBuffer& buffer) {
        std::lock_guard lock(mutex);
        const auto* data = static_cast<const float*>(buffer.data);
        for (std::size_t i = 0; i < buffer.samples; ++i) peak = std::max(peak, std::fabs(data[i]));
        samples += buffer.samples;
        changed.notify_all();
      },
      [](BackendError) {});
  ASSERT_TRUE(active) << active.error().message;
  (*daemon)->feeder("vumo_mic_a").write(testing::sine_tone(440, 0.25, 0.2, 48000, 2));
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return peak > 0.24f; }));
  EXPECT_LT(peak, 0.26f);

  auto wrong = backend.open("pulseaudio:vumo_mic_c");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "No input device with ID pulseaudio:vumo_mic_c");
}

}  // namespace
}  // namespace vumo::recorder
