// The host backend over the PulseAudio host, against a private daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "pello-recorder/src/backend/host_backend.h"
#include "pello-recorder/src/recorder.h"
#include "platform/system/system_values.h"
#include "tests/support/fake_sound_server.h"
#include "tests/support/pulse_daemon.h"

namespace vumo::recorder {
namespace {

using namespace std::chrono_literals;

// The two sources differ in channel count, rate and description, so a mix-up of order, default
// flag or channel count shows in the records compared below.
TEST(HostBackendPulse, ListsOpensAndCapturesTheDefaultMicrophone) {
  auto daemon = testing::PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_TRUE((*daemon)->add_pipe_source({.source_name = "vumo_mic_a", .description = "Desk Microphone"}));
  // The first source leaves format, rate and channels at the helper's defaults and opens below as
  // 48000 Hz stereo float; this one is mono, which its listed channel count of 1 reflects.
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

  // The data callback runs on the host's capture thread, so peak and samples are touched only
  // under this mutex. All four locals are declared before the stream and so outlive it and its
  // callback.
  std::mutex mutex;
  std::condition_variable changed;
  float peak = 0;
  std::size_t samples = 0;
  auto active = std::move(**pending).start(
      [&](const SampleBuffer& buffer) {
        std::lock_guard lock(mutex);
        // The cast holds because the format was checked to be F32 above; each of the
        // buffer.samples values is one float.
        const auto* data = static_cast<const float*>(buffer.data);
        for (std::size_t i = 0; i < buffer.samples; ++i) peak = std::max(peak, std::fabs(data[i]));
        samples += buffer.samples;
        changed.notify_all();
      },
      [](BackendError) {});
  ASSERT_TRUE(active) << active.error().message;
  (*daemon)->feeder("vumo_mic_a").write(testing::sine_tone(440, 0.25, 0.2, 48000, 2));
  // Declared after the stream, so it is released before the stream is destroyed. In the other
  // order a callback could wait for the mutex while the stream is being stopped.
  std::unique_lock lock(mutex);
  // The peak only grows, so a tone that arrived before the wait began still satisfies the
  // predicate. The tone's 0.25 must land between 0.24 and 0.26, which catches a wrong scale or a
  // misread sample format.
  EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return peak > 0.24f; }));
  EXPECT_LT(peak, 0.26f);

  auto wrong = backend.open("pulseaudio:vumo_mic_c");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "No input device with ID pulseaudio:vumo_mic_c");
}

// A server that never answers: the microphone list and an open each cost
// one connection's limit, not libpulse's 30 s for each connection.
TEST(HostBackendPulse, AServerThatNeverAnswersCostsOneConnectionPerListingAndOpen) {
  testing::FakeSoundServer server(testing::FakeSoundServer::Mode::Silent);
  testing::ScopedPulseServer pointed(server.address());
  // Both limits are 200 ms, which the error message below renders as 0.2 s.
  HostBackend backend(pulse_input_host({.connect = 200ms, .reply = 200ms}), platform::system_values());
  auto listed = list_input_devices(backend);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), RecorderErrorKind::Backend);
  EXPECT_NE(listed.error().message().find("the sound server did not answer within 0.2 s"), std::string::npos)
      << listed.error().message();
  EXPECT_EQ(server.connections(), 1);
  auto opened = backend.open(std::nullopt);
  ASSERT_FALSE(opened);
  // The server's count runs on from the listing, so 2 means that the open added exactly one
  // connection.
  EXPECT_EQ(server.connections(), 2);
}

// A server that refuses this client: the recorder's open fails as a
// permission failure with the Linux hint.
TEST(HostBackendPulse, AServerThatRefusesTheClientFailsTheOpenAsAPermissionFailure) {
  testing::FakeSoundServer server(testing::FakeSoundServer::Mode::Refusing);
  testing::ScopedPulseServer pointed(server.address());
  RecorderEnvironment environment;
  environment.backend = std::make_shared<HostBackend>(pulse_input_host(), platform::system_values());
  auto recorder = Recorder::open({}, environment);
  ASSERT_FALSE(recorder);
  EXPECT_EQ(recorder.error().kind(), RecorderErrorKind::PermissionDenied);
  // The detail puts the hint first, then a colon and the server's own reason, which the next check
  // looks for.
  EXPECT_TRUE(recorder.error().detail()->starts_with(std::string(kPermissionHint) + ": ")) << recorder.error().message();
  EXPECT_NE(recorder.error().message().find("Access denied"), std::string::npos) << recorder.error().message();
}

}  // namespace
}  // namespace vumo::recorder
