// The microphone manager against a private PulseAudio daemon: a pipe source
// plays the microphone, the null sink is the output it mutes.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "managers/audio/audio_recording_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"

namespace vumo::audio {
namespace {

using namespace std::chrono_literals;

// Fixture whose environment callbacks capture `this` and work on `settings_` and `notices_`. Each
// test creates its manager as a local, so its own handle is gone before the members those
// callbacks use are destroyed.
class ManagerPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::PulseDaemon::start();
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
    env_ = default_audio_environment();
    env_.get_settings = [this] {
      std::lock_guard lock(mutex_);
      return settings_;
    };
    // The change runs with `mutex_` held, and that mutex is not recursive: a change that called
    // `get_settings` or `raise_notice` would deadlock.
    env_.update_settings = [this](const std::function<void(settings::AppSettings&)>& change)
        -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      change(settings_);
      return {};
    };
    env_.raise_notice = [this](notices::Notice n) {
      std::lock_guard lock(mutex_);
      notices_.push_back(n);
    };
    settings_.vad_backend = settings::VadBackend::Earshot;  // needs no model file
  }

  // Asks the daemon itself rather than the manager. A failed `pactl` call also reads as not muted.
  bool sink_muted() {
    auto out = daemon_->pactl({"get-sink-mute", "@DEFAULT_SINK@"});
    return out && out->find("yes") != std::string::npos;
  }

  std::unique_ptr<testing::PulseDaemon> daemon_;
  AudioManagerEnvironment env_;
  std::mutex mutex_;
  settings::AppSettings settings_;
  std::vector<notices::Notice> notices_;
};

TEST_F(ManagerPulse, RecordsThePipeAndMutesTheOutputWhileRecording) {
  // Rate and channel count match the tone written below, so one second of sound should come back
  // as about 16000 samples.
  ASSERT_TRUE(daemon_->add_pipe_source({.source_name = "vumo_mic", .rate = 16000, .channels = 1}));
  ASSERT_TRUE(daemon_->set_default_source("vumo_mic"));
  settings_.mute_while_recording = true;
  // Declared before the manager because the feed callback holds a reference to it, and atomic so
  // that the test can poll it while the feed adds to it.
  std::atomic<std::size_t> heard{0};  // loud samples the live feed saw
  auto m = AudioRecordingManager::create(env_, {}, [&](std::span<const float> kept) {
    for (float v : kept) heard += std::fabs(v) > 0.1f;
  });

  auto started = m->try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started) << started.error().text();
  auto& feeder = daemon_->feeder("vumo_mic");
  feeder.write(testing::sine_tone(440, 0.5, 1.0, 16000, 1));
  run_readiness_wait(std::move(started->ready), m, started->serial);
  EXPECT_TRUE(sink_muted());
  ASSERT_TRUE(feeder.wait_until_written(10s));
  // The tone's end arrives after the pipe's latency.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (heard < 13500 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  // Called while the recording is still open, so the unmute is checked apart from finishing.
  m->remove_mute();
  EXPECT_FALSE(sink_muted());
  auto samples = m->finish_recording("transcribe", m->stop_generation());
  ASSERT_TRUE(samples);
  EXPECT_FALSE(m->is_stream_open());  // open per recording, closed at once
  // With amplitude 0.5, a sample passes 0.1 when |sin| > 0.2, which leaves out about 13 % of a
  // cycle. That gives 13920 expected samples, and the tolerance of 800 accepts 13120 to 14720. The
  // wait above stops at 13500, inside that range.
  std::size_t loud = 0;
  for (float v : *samples) loud += std::fabs(v) > 0.1f;
  // A 0.5 sine is above 0.1 for about 87 % of its samples.
  EXPECT_NEAR(double(loud), 0.87 * 16000, 0.05 * 16000);

  // A cancelled dictation puts the mute back too.
  auto again = m->try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(again);
  run_readiness_wait(std::move(again->ready), m, again->serial);
  EXPECT_TRUE(sink_muted());
  // No `remove_mute` call comes first here, so the cancel alone has to restore the output.
  m->cancel_recording();
  EXPECT_FALSE(sink_muted());
}

TEST_F(ManagerPulse, NoSourceGivesAnErrorAtStartAndAStartUpWithoutOne) {
  // Set before `create`, which then tries to open the microphone at once. With no source the
  // manager still comes up, with its stream closed and exactly one notice raised.
  settings_.always_on_microphone = true;
  auto m = AudioRecordingManager::create(env_, {}, {});
  EXPECT_FALSE(m->is_stream_open());
  ASSERT_EQ(notices_.size(), 1u);
  auto refused = m->try_start_recording("transcribe", VadMode::Standard);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().recorder_kind, recorder::RecorderErrorKind::DeviceUnavailable) << refused.error().text();
  // A refused start must leave no half-begun recording behind.
  EXPECT_EQ(m->recording_status().kind, RecordingStatus::Kind::Idle);
  EXPECT_FALSE(m->is_recording());
}

}  // namespace
}  // namespace vumo::audio
