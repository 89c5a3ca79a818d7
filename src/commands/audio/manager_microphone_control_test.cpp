// The commands' view of the real microphone manager, over the capture
// engine's scripted backend: a change reopens an open stream with the new
// value, is refused while recording, and is undone when the reopening fails.
#include "commands/audio/manager_microphone_control.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "managers/audio/scripted_environment.h"
#include "tests/support/log_capture.h"

namespace vumo::commands {
namespace {

using namespace std::chrono_literals;
using recorder::ChannelSelection;

// Builds a real manager on a scripted environment. Settings and recorder configurations pass
// through the fixture under one mutex, so a test can count the openings and see the values each
// was made with.
class ManagerControlTest : public ::testing::Test {
 protected:
  ManagerControlTest() {
    fake_->add_device({.id = "fake:desk", .name = "Desk Mic", .backend = "Fake", .is_default = true, .id_is_stable = true, .channels = 2},
                      {16000, 2, recorder::SampleFormat::F32});
    env_.get_settings = [this] { return stored(); };
    env_.update_settings = [this](const std::function<void(settings::AppSettings&)>& change)
        -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      change(settings_);
      return {};
    };
    // The init-capture copies the environment's own opener before the assignment replaces it. Each
    // configuration is noted before the opening is tried, so an attempt that fails is recorded as
    // well.
    env_.open_recorder = [this, open = env_.open_recorder](recorder::RecorderConfig config) {
      {
        // The inner scope releases the mutex before open runs, so the opening does not hold up
        // calls that need the settings.
        std::lock_guard lock(mutex_);
        configs_.push_back(config);
      }
      return open(std::move(config));
    };
    env_.idle_close_delay = 50ms;
  }
  settings::AppSettings stored() {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  std::vector<recorder::RecorderConfig> configs() {
    std::lock_guard lock(mutex_);
    return configs_;
  }
  std::shared_ptr<audio::AudioRecordingManager> create(bool always_on) {
    // Written without the lock, as no manager exists yet to read the settings.
    settings_.always_on_microphone = always_on;
    return audio::AudioRecordingManager::create(env_, [](std::vector<float>) {}, {});
  }

  std::shared_ptr<recorder::FakeBackend> fake_ = std::make_shared<recorder::FakeBackend>();
  // Built from fake_, which must therefore be declared before it.
  audio::AudioManagerEnvironment env_ = audio::testing::scripted_environment(fake_);
  std::mutex mutex_;
  settings::AppSettings settings_;
  std::vector<recorder::RecorderConfig> configs_;
  vumo::testing::LogCapture logs_{1, 5};
};

// Follows one manager through successful reopenings, a failed one, and changes made while the
// stream is closed.
TEST_F(ManagerControlTest, ChangesReopenAnOpenStreamAndAreUndoneWhenTheReopeningFails) {
  auto manager = create(true);
  ASSERT_TRUE(manager->is_stream_open());
  ManagerMicrophoneControl control(manager);

  ASSERT_TRUE(control.set_selected_channel(1));
  // One opening came from creating the manager in always-on mode, the second from the channel
  // change.
  ASSERT_EQ(configs().size(), 2u);
  EXPECT_EQ(configs().back().channels.mode, ChannelSelection::Mode::Channel);
  EXPECT_EQ(configs().back().channels.index, 1);
  ASSERT_TRUE(control.set_airpods_mode(true));
  ASSERT_EQ(configs().size(), 3u);
  EXPECT_TRUE(configs().back().airpods_mode);

  // The reopening fails: the stream stays closed and the old channel is back.
  fake_->fail_open(recorder::BackendError{"device unplugged"});
  auto failed = control.set_selected_channel(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("device unplugged"), std::string::npos) << failed.error();
  EXPECT_FALSE(manager->is_stream_open());
  fake_->fail_open(std::nullopt);
  // The stream stayed closed after the failure, so it is started by hand; its configuration then
  // shows channel 1 again and not the empty choice that failed.
  ASSERT_TRUE(manager->start_microphone_stream());
  EXPECT_EQ(configs().back().channels.mode, ChannelSelection::Mode::Channel);
  EXPECT_EQ(configs().back().channels.index, 1);

  // A microphone choice moves an open stream and is stored once it runs;
  // with the stream closed only the choice is stored.
  const auto opens = configs().size();
  ASSERT_TRUE(control.set_selected_microphone("Desk Mic"));
  EXPECT_EQ(configs().size(), opens + 1);
  // The choice was made by name, but the recorder is opened by the device's id.
  EXPECT_EQ(configs().back().device_id, "fake:desk");
  EXPECT_EQ(stored().selected_microphone, std::optional<std::string>("Desk Mic"));
  manager->stop_microphone_stream();
  ASSERT_TRUE(control.set_selected_microphone("default"));
  EXPECT_EQ(stored().selected_microphone, std::nullopt);
  ASSERT_TRUE(control.set_selected_channel(0));
  // Still one above the baseline: with the stream closed, neither the return to "default" nor the
  // new channel opened it.
  EXPECT_EQ(configs().size(), opens + 1);
  EXPECT_FALSE(manager->is_stream_open());
}

// Starts with the stream closed, switches to always-on, then tries each change during a recording.
TEST_F(ManagerControlTest, ChangesAreRefusedWhileRecordingAndTheModeSwitchOpensTheStream) {
  auto manager = create(false);
  ManagerMicrophoneControl control(manager);
  ASSERT_FALSE(manager->is_stream_open());
  ASSERT_TRUE(control.update_mode(false));  // to always-on
  ASSERT_TRUE(manager->is_stream_open());

  // Declared after manager, so it is stopped and joined before the manager is released at the end
  // of the test.
  std::jthread ticker([this](std::stop_token stop) {  // the stop handshake needs capture callbacks
    while (!stop.stop_requested()) {
      if (auto s = fake_->stream()) s->push_f32({});
      std::this_thread::sleep_for(1ms);
    }
  });
  auto recording = manager->try_start_recording("transcribe", audio::VadMode::Off);
  ASSERT_TRUE(recording) << recording.error().text();
  const auto opens = configs().size();
  EXPECT_EQ(control.set_selected_channel(1).error(), "Cannot change the input channel while recording");
  EXPECT_EQ(control.set_airpods_mode(true).error(), "Cannot change AirPods mode while recording");
  EXPECT_EQ(control.set_selected_microphone("Desk Mic").error(), "Cannot change the microphone while recording");
  // The refusals came without a reopening: the number of openings is the one taken after the
  // recording began.
  EXPECT_EQ(configs().size(), opens);
  EXPECT_EQ(stored().selected_microphone, std::nullopt);
  // Called while the ticker still runs, since ending a recording relies on its callbacks.
  manager->cancel_recording();
}

}  // namespace
}  // namespace vumo::commands
