// The microphone manager's races, over the capture engine's scripted
// backend: a dictation's stop against its readiness wait, and a dictation
// started while a channel change replaces the stream. Run under the thread
// sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "managers/audio/audio_recording_manager.h"
#include "managers/audio/scripted_environment.h"
#include "tests/support/log_capture.h"

namespace vumo::audio {
namespace {

using namespace std::chrono_literals;

class ManagerRaceTest : public ::testing::Test {
 protected:
  ManagerRaceTest() {
    fake_->add_device({.id = "fake:desk", .name = "Desk Mic", .backend = "Fake", .is_default = true, .channels = 2},
                      {16000, 2, recorder::SampleFormat::F32});
    settings_.always_on_microphone = true;
    settings_.mute_while_recording = true;
    env_.get_settings = [this] { return settings_; };
    env_.output_volume = volume_;
    env_.open_recorder = [this, open = env_.open_recorder](recorder::RecorderConfig config) {
      {
        std::unique_lock lock(mutex_);
        ++opens_;
        opening_.notify_all();
        opening_.wait(lock, [this] { return !hold_opens_; });
      }
      return open(std::move(config));
    };
    ticker_ = std::jthread([this](std::stop_token stop) {  // the stop handshake needs capture callbacks
      while (!stop.stop_requested()) {
        if (auto s = fake_->stream()) s->push_f32({});
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::shared_ptr<AudioRecordingManager> create() {
    return AudioRecordingManager::create(env_, [this](std::vector<float>) { ++levels_; }, {});
  }
  // Feeds a started recording until its sink has heard audio; the readiness
  // message then waits in its channel.
  void prime() {
    const int before = levels_;
    while (levels_ == before) {
      if (auto s = fake_->stream()) s->push_f32(std::vector<float>(512, 0.25f));
      std::this_thread::sleep_for(1ms);
    }
  }
  void hold_opens(bool hold) {
    std::lock_guard lock(mutex_);
    hold_opens_ = hold;
    opening_.notify_all();
  }

  std::shared_ptr<recorder::FakeBackend> fake_ = std::make_shared<recorder::FakeBackend>();
  std::shared_ptr<platform::FakeOutputVolume> volume_ = std::make_shared<platform::FakeOutputVolume>();
  AudioManagerEnvironment env_ = testing::scripted_environment(fake_);
  settings::AppSettings settings_;
  std::atomic<int> levels_{0};
  std::mutex mutex_;
  std::condition_variable opening_;
  int opens_ = 0;
  bool hold_opens_ = false;
  vumo::testing::LogCapture logs_{1, 5};
  std::jthread ticker_;
};

// The stop moves the serial on and lifts the mute while the readiness wait
// may be about to mute: whichever comes first, the output ends unmuted.
TEST_F(ManagerRaceTest, AStopRacingTheReadinessWaitNeverLeavesTheOutputMuted) {
  auto m = create();
  for (int round = 0; round < 40; ++round) {
    auto started = m->try_start_recording("t", VadMode::Off);
    ASSERT_TRUE(started) << started.error().text();
    prime();
    std::thread readiness([&, ready = std::move(started->ready), serial = started->serial]() mutable {
      run_readiness_wait(std::move(ready), m, serial);
    });
    m->advance_recording_serial();
    m->remove_mute();
    readiness.join();
    ASSERT_TRUE(m->finish_recording("t", m->stop_generation()));
    ASSERT_FALSE(volume_->is_muted()) << "round " << round;
  }
}

// A dictation that starts while a channel change closes and reopens the
// stream waits for the change and records from the new stream; it never
// starts on the stream that is about to close.
TEST_F(ManagerRaceTest, ADictationStartedDuringAChannelChangeRecordsFromTheNewStream) {
  auto m = create();
  ASSERT_TRUE(m->is_stream_open());
  hold_opens(true);
  std::jthread change([&] { EXPECT_TRUE(m->set_selected_channel(1)); });
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(opening_.wait_for(lock, 10s, [this] { return opens_ == 2; }));  // the reopen is held
  }
  std::optional<std::expected<RecordingStart, AudioError>> started;
  std::jthread dictation([&] { started = m->try_start_recording("t", VadMode::Off); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(m->is_recording());  // waiting for the change
  hold_opens(false);
  change.join();
  dictation.join();
  ASSERT_TRUE(started && *started) << (started ? started->error().text() : "");
  prime();
  auto samples = m->finish_recording("t", m->stop_generation());
  ASSERT_TRUE(samples);
  EXPECT_GE(std::count(samples->begin(), samples->end(), 0.25f), 256);
  EXPECT_EQ(opens_, 2);  // the dictation used the stream the change opened
}

}  // namespace
}  // namespace vumo::audio
