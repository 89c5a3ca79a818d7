// The microphone manager over the capture engine with a scripted backend,
// an in-memory settings record, a small detector and an in-memory output.
#include "managers/audio/audio_recording_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "pello-recorder/src/backend/fake_backend.h"
#include "pello-recorder/src/backend/host_backend.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace vumo::audio {
namespace {

using vumo::testing::poll_until;
using namespace std::chrono_literals;
using recorder::RecorderErrorKind;

// Speech is any frame with a sample other than 0.
class FakeVad final : public vad::VoiceActivityDetector {
 public:
  explicit FakeVad(std::size_t frame) : frame_(frame) {}
  std::expected<vad::VadFrame, std::string> push_frame(std::span<const float> frame) override {
    for (float v : frame) {
      if (v != 0.0f) return vad::VadFrame::speech(frame);
    }
    return vad::VadFrame::noise();
  }
  std::size_t frame_size() const override { return frame_; }
  void reset() override {}

 private:
  std::size_t frame_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    fake_->add_device({.id = "fake:desk", .name = "Desk Mic", .backend = "Fake", .is_default = true},
                      {16000, 1, recorder::SampleFormat::F32});
    fake_->add_device({.id = "fake:headset", .name = "Headset", .backend = "Fake"},
                      {16000, 1, recorder::SampleFormat::F32});
    env_.get_settings = [this] {
      std::lock_guard lock(settings_mutex_);
      return settings_;
    };
    env_.update_settings = [this](const std::function<void(settings::AppSettings&)>& change)
        -> std::expected<void, std::string> {
      std::lock_guard lock(settings_mutex_);
      change(settings_);
      return {};
    };
    env_.emit_to_all_windows = [this](std::string_view name, std::string payload) {
      std::lock_guard lock(settings_mutex_);
      events_.push_back(std::string(name) + " " + payload);
    };
    env_.list_input_devices = [this] { return recorder::list_input_devices(*fake_); };
    env_.open_recorder = [this](recorder::RecorderConfig config) {
      opened_configs_.push_back(config);
      recorder::RecorderEnvironment e;
      e.backend = fake_;
      return recorder::Recorder::open(std::move(config), e);
    };
    env_.create_vad = [this](settings::VadBackend backend)
        -> std::expected<std::unique_ptr<vad::VoiceActivityDetector>, std::string> {
      if (backend == failing_backend_) return std::unexpected(std::string("no such model"));
      return std::make_unique<FakeVad>(backend == settings::VadBackend::Silero ? 256 : 512);
    };
    env_.output_volume = volume_;
    env_.raise_notice = [this](notices::Notice n) { notices_.push_back(n); };
    env_.announce_ready = [this] { ++announced_; };
    env_.play_start_sound = [this] { ++start_sounds_; };
    env_.recording_failed = [this](const std::string& binding, const AudioError& failure) {
      std::lock_guard lock(settings_mutex_);
      failures_.push_back(binding + ": " + std::string(recorder::kind_name(*failure.recorder_kind)));
    };
    env_.idle_close_delay = 50ms;
  }

  std::shared_ptr<AudioRecordingManager> create() {
    return AudioRecordingManager::create(env_, [this](std::vector<float>) { ++levels_; }, {});
  }
  void set(const std::function<void(settings::AppSettings&)>& change) {
    std::lock_guard lock(settings_mutex_);
    change(settings_);
  }
  settings::AppSettings stored() {
    std::lock_guard lock(settings_mutex_);
    return settings_;
  }
  // Keeps the fake stream's capture thread running: the stop handshake needs
  // callbacks. Pushes `samples` in 256-sample packets when given.
  void feed(const std::vector<float>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += 256) {
      std::vector<float> packet(samples.begin() + at, samples.begin() + std::min(samples.size(), at + 256));
      fake_->stream()->push_f32(packet);
    }
  }
  // One whole recording of binding "t", stopped by a finish.
  void record(AudioRecordingManager& m) {
    ASSERT_TRUE(m.try_start_recording("t", VadMode::Off));
    ASSERT_TRUE(m.finish_recording("t", m.stop_generation()));
  }
  void start_ticker() {
    ticker_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto s = fake_->stream()) s->push_f32({});
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Feeds a started recording zeros until its sink has seen audio (the
  // level meter ran), leaving the readiness message for the test.
  void prime(RecordingStart&) {
    const int before = levels_;
    while (levels_ == before) {
      feed(std::vector<float>(256, 0.0f));
      std::this_thread::sleep_for(1ms);
    }
  }

  std::shared_ptr<recorder::FakeBackend> fake_ = std::make_shared<recorder::FakeBackend>();
  std::shared_ptr<platform::FakeOutputVolume> volume_ = std::make_shared<platform::FakeOutputVolume>();
  AudioManagerEnvironment env_;
  std::mutex settings_mutex_;
  settings::AppSettings settings_;
  std::vector<std::string> events_;
  std::vector<recorder::RecorderConfig> opened_configs_;
  std::vector<notices::Notice> notices_;
  std::optional<settings::VadBackend> failing_backend_;
  std::atomic<int> announced_{0}, levels_{0}, start_sounds_{0};
  std::vector<std::string> failures_;  // under settings_mutex_
  testing::LogCapture logs_{1, 5};
  std::jthread ticker_;
};

TEST_F(ManagerTest, StatusRulesOfStartFinishAndCancel) {
  set([](auto& s) { s.always_on_microphone = true; });
  auto m = create();
  ASSERT_TRUE(m->is_stream_open());
  start_ticker();
  auto first = m->try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(m->is_recording());
  auto second = m->try_start_recording("transcribe", VadMode::Off);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Already recording");
  // A finish for another binding leaves the recording running.
  EXPECT_FALSE(m->finish_recording("other", m->stop_generation()));
  EXPECT_EQ(m->recording_status().kind, RecordingStatus::Kind::Recording);
  EXPECT_EQ(m->recording_status().binding_id, "transcribe");
  m->cancel_recording();
  EXPECT_EQ(m->recording_status().kind, RecordingStatus::Kind::Idle);
  EXPECT_FALSE(m->is_recording());
  EXPECT_TRUE(m->is_stream_open());  // always-on keeps the stream
  // A finish after the cancel finds no recording.
  EXPECT_FALSE(m->finish_recording("transcribe", m->stop_generation()));
  // The detector came back: the next start does not reload it.
  auto third = m->try_start_recording("transcribe", VadMode::Standard);
  ASSERT_TRUE(third);
  EXPECT_FALSE(logs_.contains("did not return its VAD detector"));
  const auto token = m->stop_generation();
  EXPECT_TRUE(m->finish_recording("transcribe", token));
}

TEST_F(ManagerTest, ReadinessAnnouncesMutesAndIgnoresStaleOrEmptyRecordings) {
  set([](auto& s) {
    s.always_on_microphone = true;
    s.mute_while_recording = true;
  });
  auto m = create();
  start_ticker();
  // Stopped before any audio: no announcement, no mute, nothing recorded.
  auto quiet = m->try_start_recording("t", VadMode::Off);
  ASSERT_TRUE(quiet);
  std::jthread waiter([&, ready = std::move(quiet->ready), serial = quiet->serial]() mutable {
    run_readiness_wait(std::move(ready), m, serial);
  });
  auto none = m->finish_recording("t", m->stop_generation());
  waiter.join();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(m->last_recording_silent());
  EXPECT_TRUE(logs_.contains("Microphone readiness wait ended without receiving samples"));
  EXPECT_EQ(announced_, 0);
  EXPECT_TRUE(volume_->written().empty());

  // Audio arrives: announced and muted; the stop's remove_mute restores.
  auto live = m->try_start_recording("t", VadMode::Off);
  ASSERT_TRUE(live);
  prime(*live);
  run_readiness_wait(Receiver<bool>(std::move(live->ready)), m, live->serial);
  EXPECT_EQ(announced_, 1);
  EXPECT_TRUE(volume_->is_muted());
  m->remove_mute();
  EXPECT_FALSE(volume_->is_muted());
  auto zeros = m->finish_recording("t", m->stop_generation());
  ASSERT_TRUE(zeros);
  EXPECT_TRUE(m->last_recording_silent());

  // Ready after the recording was cancelled: ignored.
  auto stale = m->try_start_recording("t", VadMode::Off);
  ASSERT_TRUE(stale);
  prime(*stale);
  m->cancel_recording();
  run_readiness_wait(std::move(stale->ready), m, stale->serial);
  EXPECT_TRUE(logs_.contains("Microphone became ready for an inactive recording"));
  EXPECT_EQ(announced_, 1);
  EXPECT_EQ(volume_->written(), (std::vector<bool>{true, false}));
}

TEST_F(ManagerTest, ShortRecordingsArePaddedTo20000Samples) {
  set([](auto& s) { s.always_on_microphone = true; });
  auto m = create();
  start_ticker();
  struct Case {
    std::size_t spoken;
    bool padded;
  } cases[] = {{8000, true}, {16000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spoken);
    auto started = m->try_start_recording("t", VadMode::Off);
    ASSERT_TRUE(started);
    prime(*started);
    feed(std::vector<float>(c.spoken, 0.5f));
    ASSERT_TRUE(poll_until([&] { return levels_ > 0; }));
    auto samples = m->finish_recording("t", m->stop_generation());
    ASSERT_TRUE(samples);
    const auto spoken = std::count(samples->begin(), samples->end(), 0.5f);
    EXPECT_EQ(std::size_t(spoken), c.spoken);
    const std::size_t leading = std::find(samples->begin(), samples->end(), 0.5f) - samples->begin();
    EXPECT_EQ(samples->size(), c.padded ? 20000u : leading + c.spoken);
  }
}

TEST_F(ManagerTest, OpenPerRecordingWithLazyCloseClosesAfterTheIdleDelay) {
  set([](auto& s) { s.lazy_stream_close = true; });
  auto m = create();
  EXPECT_FALSE(m->is_stream_open());
  start_ticker();
  ASSERT_TRUE(m->try_start_recording("t", VadMode::Off));
  EXPECT_TRUE(m->is_stream_open());
  ASSERT_TRUE(m->finish_recording("t", m->stop_generation()));
  EXPECT_TRUE(m->is_stream_open());
  // A recording inside the delay keeps the stream and voids that closer.
  ASSERT_TRUE(m->try_start_recording("t", VadMode::Off));
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(m->is_stream_open());
  EXPECT_FALSE(logs_.contains("Closing idle microphone stream"));
  m->cancel_recording();
  ASSERT_TRUE(poll_until([&] { return !m->is_stream_open(); }));
  EXPECT_TRUE(logs_.contains("Closing idle microphone stream after 50ms"));
  EXPECT_EQ(opened_configs_.size(), 1u);

  set([](auto& s) { s.lazy_stream_close = false; });  // closes at once
  ASSERT_TRUE(m->try_start_recording("t", VadMode::Off));
  ASSERT_TRUE(m->finish_recording("t", m->stop_generation()));
  EXPECT_FALSE(m->is_stream_open());
}

TEST_F(ManagerTest, MissingChannelFallsBackToAllChannelsAndConfigFollowsTheDetector) {
  set([](auto& s) {
    s.always_on_microphone = true;
    s.selected_channel = 3;
    s.selected_microphone = "Headset";
  });
  auto m = create();
  ASSERT_TRUE(m->is_stream_open());
  ASSERT_EQ(opened_configs_.size(), 2u);
  EXPECT_EQ(opened_configs_[0].channels.mode, recorder::ChannelSelection::Mode::Channel);
  EXPECT_EQ(opened_configs_[1].channels.mode, recorder::ChannelSelection::Mode::AverageAll);
  EXPECT_TRUE(logs_.contains("; averaging all input channels instead"));
  EXPECT_EQ(opened_configs_[1].device_id, "fake:headset");
  EXPECT_EQ(opened_configs_[1].frames_per_chunk, 256u);
  EXPECT_EQ(opened_configs_[1].sample_rate, 16000u);
  EXPECT_EQ(hangover_frames(512), (std::pair<std::size_t, std::size_t>{15, 52}));
  EXPECT_EQ(hangover_frames(256), (std::pair<std::size_t, std::size_t>{29, 104}));
}

TEST_F(ManagerTest, MissingMicrophoneOpensTheDefaultAndClearsTheChoice) {
  set([](auto& s) {
    s.always_on_microphone = true;
    s.selected_microphone = "Gone Mic";
  });
  auto m = create();
  ASSERT_TRUE(m->is_stream_open());
  EXPECT_EQ(opened_configs_.back().device_id, std::nullopt);
  EXPECT_EQ(stored().selected_microphone, std::nullopt);
  EXPECT_EQ(events_, (std::vector<std::string>{R"(settings-changed {"setting":"selected_microphone","value":"Default"})"}));
}

TEST_F(ManagerTest, VadBackendSwitchReopensAndRollsBackWhenTheReopenFails) {
  set([](auto& s) { s.always_on_microphone = true; });
  auto m = create();
  ASSERT_TRUE(m->change_vad_backend(settings::VadBackend::Earshot));
  EXPECT_TRUE(logs_.contains("VAD backend changed to Earshot"));
  EXPECT_EQ(opened_configs_.back().frames_per_chunk, 512u);
  EXPECT_TRUE(m->is_stream_open());

  // The new detector's stream cannot open: the old detector and stream stay.
  auto open = env_.open_recorder;
  auto refusing = [open](recorder::RecorderConfig c)
      -> std::expected<std::unique_ptr<recorder::Recorder>, recorder::RecorderError> {
    if (c.frames_per_chunk == 256u) {
      return std::unexpected(recorder::RecorderError(RecorderErrorKind::DeviceBusy).with_detail("taken"));
    }
    return open(std::move(c));
  };
  env_.open_recorder = refusing;
  auto m2 = create();  // the start-up open (256) fails
  EXPECT_FALSE(m2->is_stream_open());
  ASSERT_TRUE(m2->change_vad_backend(settings::VadBackend::Earshot));  // closed: detector only
  ASSERT_TRUE(m2->start_microphone_stream());                           // 512: opens
  auto failed = m2->change_vad_backend(settings::VadBackend::Silero);   // 256: refused
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to reopen microphone with Silero VAD: ")) << failed.error().text();
  EXPECT_TRUE(m2->is_stream_open());
  EXPECT_EQ(opened_configs_.back().frames_per_chunk, 512u);

  // Refused while recording; a detector that cannot be made changes nothing.
  ticker_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto s = fake_->stream()) s->push_f32({});
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(m2->try_start_recording("t", VadMode::Off));
  auto busy = m2->change_vad_backend(settings::VadBackend::Silero);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "Cannot change the VAD backend while recording");
  m2->cancel_recording();
  failing_backend_ = settings::VadBackend::Silero;
  auto unmade = m2->change_vad_backend(settings::VadBackend::Silero);
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().text(), "no such model");
}

TEST_F(ManagerTest, AlwaysOnWithoutAMicrophoneStartsAndTriesAgainAtTheNextRecording) {
  fake_->fail_open(recorder::BackendError{"no default input", recorder::BackendErrorKind::NoDevice});
  set([](auto& s) { s.always_on_microphone = true; });
  auto m = create();
  EXPECT_FALSE(m->is_stream_open());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].code, notices::NoticeCode::NoMicrophone);
  auto refused = m->try_start_recording("t", VadMode::Off);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().recorder_kind, RecorderErrorKind::DeviceUnavailable);
  fake_->fail_open(std::nullopt);
  ASSERT_TRUE(m->try_start_recording("t", VadMode::Off));
  EXPECT_TRUE(m->is_stream_open());
}

// The always-on stream that does not open at start-up is told by what the
// user can do about it, as a dictation's refused start is; a detector that
// cannot be made is no failure of the microphone.
TEST_F(ManagerTest, AStartUpThatCannotOpenTheMicrophoneIsToldByTheFailuresKind) {
  using BackendKind = recorder::BackendErrorKind;
  using Code = notices::NoticeCode;
  struct Case {
    std::optional<BackendKind> open_failure;  // none: the detector cannot be made
    Code code;
  };
  const Case cases[] = {
      {BackendKind::NoDevice, Code::NoMicrophone},
      {BackendKind::AccessDenied, Code::MicPermissionDenied},
      {BackendKind::Busy, Code::MicrophoneOpenFailed},
      {BackendKind::BadConfig, Code::MicrophoneOpenFailed},
      {std::nullopt, Code::RecordingFailed},
  };
  set([](auto& s) {
    s.always_on_microphone = true;
    s.vad_backend = settings::VadBackend::Silero;
  });
  for (const auto& [open_failure, code] : cases) {
    SCOPED_TRACE(open_failure ? recorder::backend_error_kind_name(*open_failure) : "no detector");
    notices_.clear();
    fake_->fail_open(open_failure ? std::optional(recorder::BackendError{"the stream would not open", *open_failure})
                                  : std::nullopt);
    failing_backend_ = open_failure ? std::nullopt : std::optional(settings::VadBackend::Silero);
    auto m = create();
    EXPECT_FALSE(m->is_stream_open());
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].code, code);
    EXPECT_EQ(notices_[0].source, notices::NoticeSource::Dictation);
    const std::string cause = open_failure ? "the stream would not open" : "no such model";
    EXPECT_NE(notices_[0].detail.value_or("").find(cause), std::string::npos) << notices_[0].detail.value_or("");
  }
}

TEST_F(ManagerTest, MicrophoneSwitchIsRefusedWhileRecordingAndNotSavedWhenItFails) {
  set([](auto& s) { s.always_on_microphone = true; });
  auto m = create();
  start_ticker();
  ASSERT_TRUE(m->try_start_recording("t", VadMode::Off));
  auto busy = m->set_selected_microphone("Headset");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "Cannot change the microphone while recording");
  EXPECT_EQ(stored().selected_microphone, std::nullopt);
  m->cancel_recording();

  auto open = env_.open_recorder;
  env_.open_recorder = [open](recorder::RecorderConfig c)
      -> std::expected<std::unique_ptr<recorder::Recorder>, recorder::RecorderError> {
    if (c.device_id == "fake:headset") {
      return std::unexpected(recorder::RecorderError(RecorderErrorKind::DeviceBusy).with_detail("taken"));
    }
    return open(std::move(c));
  };
  auto m2 = create();
  auto failed = m2->set_selected_microphone("Headset");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().recorder_kind, RecorderErrorKind::DeviceBusy) << failed.error().text();
  EXPECT_EQ(stored().selected_microphone, std::nullopt);
  EXPECT_TRUE(m2->is_stream_open());
  EXPECT_EQ(opened_configs_.back().device_id, std::nullopt);
  ASSERT_TRUE(m2->set_selected_microphone("default"));
}

TEST_F(ManagerTest, CancelAndShutdownPutTheOutputMuteBack) {
  set([](auto& s) {
    s.always_on_microphone = true;
    s.mute_while_recording = true;
  });
  auto m = create();
  start_ticker();
  auto started = m->try_start_recording("t", VadMode::Off);
  ASSERT_TRUE(started);
  prime(*started);
  run_readiness_wait(std::move(started->ready), m, started->serial);
  EXPECT_TRUE(volume_->is_muted());
  m->cancel_recording();
  EXPECT_FALSE(volume_->is_muted());

  // Already muted before: stays muted.
  volume_->set_state(true, true);
  auto again = m->try_start_recording("t", VadMode::Off);
  ASSERT_TRUE(again);
  prime(*again);
  run_readiness_wait(std::move(again->ready), m, again->serial);
  m->cancel_recording();
  EXPECT_TRUE(volume_->is_muted());

  volume_->set_state(true, false);
  auto last = m->try_start_recording("t", VadMode::Off);
  ASSERT_TRUE(last);
  prime(*last);
  run_readiness_wait(std::move(last->ready), m, last->serial);
  EXPECT_TRUE(volume_->is_muted());
  m->shutdown();
  EXPECT_FALSE(volume_->is_muted());
  EXPECT_FALSE(m->is_stream_open());
  // Nothing mutes after the shutdown (the application is ending).
  const auto writes = volume_->written().size();
  m->apply_mute();
  EXPECT_EQ(volume_->written().size(), writes);
}

// A process killed while its dictation had the output muted leaves the
// marker behind; the next manager created over it lifts that mute. A mute
// that was there before (the user's own) leaves no marker.
TEST_F(ManagerTest, AMuteLeftBehindByAKilledProcessIsLiftedAtTheNextStart) {
  set([](auto& s) {
    s.always_on_microphone = true;
    s.mute_while_recording = true;
  });
  vumo::testing::TempDir data;
  env_.mute_marker = data.path() / "output_muted";
  auto killed = create();
  start_ticker();
  volume_->set_state(true, true);
  auto own = killed->try_start_recording("t", VadMode::Off);
  ASSERT_TRUE(own);
  prime(*own);
  run_readiness_wait(std::move(own->ready), killed, own->serial);
  EXPECT_FALSE(std::filesystem::exists(env_.mute_marker));
  killed->cancel_recording();
  EXPECT_TRUE(volume_->is_muted());

  volume_->set_state(true, false);
  auto started = killed->try_start_recording("t", VadMode::Off);
  ASSERT_TRUE(started);
  prime(*started);
  run_readiness_wait(std::move(started->ready), killed, started->serial);
  ASSERT_TRUE(volume_->is_muted());
  EXPECT_TRUE(std::filesystem::exists(env_.mute_marker));

  // The process is killed here: neither the stop nor the shutdown runs.
  // The next start finds the marker.
  auto next = create();
  EXPECT_FALSE(volume_->is_muted());
  EXPECT_FALSE(std::filesystem::exists(env_.mute_marker));
  EXPECT_TRUE(logs_.contains("left muted by a dictation of an earlier run"));
}

TEST_F(ManagerTest, FailedStartClosesTheStreamItOpened) {
  // A recorder whose delivery thread is gone refuses every start.
  auto open = env_.open_recorder;
  env_.open_recorder = [open](recorder::RecorderConfig c) {
    auto r = open(std::move(c));
    if (r) (void)(*r)->close();
    return r;
  };
  auto m = create();
  auto refused = m->try_start_recording("t", VadMode::Off);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Failed to start recorder: ")) << refused.error().text();
  EXPECT_TRUE(logs_.contains("reopening"));
  EXPECT_FALSE(m->is_stream_open());
  EXPECT_EQ(m->recording_status().kind, RecordingStatus::Kind::Idle);
}

// The dictation's stop moves the serial on first: a readiness signal that
// comes after it plays no start sound and mutes nothing, even with the
// always-on microphone (where no stream close would lift the mute later).
TEST_F(ManagerTest, AReadinessSignalAfterTheStopNeitherPlaysTheStartSoundNorMutes) {
  set([](auto& s) {
    s.always_on_microphone = true;
    s.mute_while_recording = true;
    s.audio_feedback = true;
  });
  auto m = create();
  start_ticker();
  auto started = m->try_start_recording("t", VadMode::Off);
  ASSERT_TRUE(started);
  prime(*started);
  m->advance_recording_serial();  // the stop's first step
  m->remove_mute();
  run_readiness_wait(std::move(started->ready), m, started->serial);
  EXPECT_TRUE(logs_.contains("Microphone became ready for an inactive recording"));
  EXPECT_EQ(start_sounds_, 0);
  EXPECT_EQ(announced_, 0);
  EXPECT_TRUE(volume_->written().empty());
  ASSERT_TRUE(m->finish_recording("t", m->stop_generation()));
  EXPECT_FALSE(volume_->is_muted());
}

// A channel or AirPods change voids a pending idle close, so the stream it
// reopened stays open; asking for the current microphone mode changes
// nothing; a failed switch to always-on leaves the mode as it was.
TEST_F(ManagerTest, ChangesKeepTheStreamTheyReopenedAndTheModeSwitchesOnlyWhenItWorked) {
  set([](auto& s) { s.lazy_stream_close = true; });
  auto m = create();
  start_ticker();
  record(*m);  // a close is pending now
  ASSERT_TRUE(m->set_selected_channel(0));
  ASSERT_TRUE(m->set_airpods_mode(true));
  ASSERT_EQ(opened_configs_.size(), 3u);
  EXPECT_EQ(opened_configs_.back().channels.mode, recorder::ChannelSelection::Mode::Channel);
  EXPECT_TRUE(opened_configs_.back().airpods_mode);
  std::this_thread::sleep_for(150ms);  // three times the idle delay
  EXPECT_TRUE(m->is_stream_open());
  EXPECT_FALSE(logs_.contains("Closing idle microphone stream"));

  // The current mode: neither a reopen nor a close.
  ASSERT_TRUE(m->update_mode(false));
  EXPECT_TRUE(m->is_stream_open());
  EXPECT_EQ(opened_configs_.size(), 3u);

  // To always-on, refused by the device: still open per recording.
  m->stop_microphone_stream();
  fake_->fail_open(recorder::BackendError{"no default input", recorder::BackendErrorKind::NoDevice});
  ASSERT_FALSE(m->update_mode(true));
  fake_->fail_open(std::nullopt);
  set([](auto& s) { s.lazy_stream_close = false; });
  record(*m);
  EXPECT_FALSE(m->is_stream_open());  // closed after the recording: the mode did not change

  ASSERT_TRUE(m->update_mode(true));
  EXPECT_TRUE(m->is_stream_open());
  const auto opens = opened_configs_.size();
  ASSERT_TRUE(m->update_mode(true));
  EXPECT_EQ(opened_configs_.size(), opens);
  record(*m);
  EXPECT_TRUE(m->is_stream_open());
}

// A microphone lost during a recording reaches the dictation with the
// recording's binding; the audio before it is kept, the failure is known
// with the samples, and the next recording opens a new stream.
TEST_F(ManagerTest, AMicrophoneLostDuringARecordingIsReportedAndTheAudioBeforeItKept) {
  set([](auto& s) { s.always_on_microphone = true; });
  auto m = create();
  start_ticker();
  auto started = m->try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started);
  prime(*started);
  feed(std::vector<float>(4000, 0.5f));
  ASSERT_TRUE(poll_until([&] { return levels_ > 5; }));
  ASSERT_TRUE(fake_->stream()->report(recorder::BackendError{"the device went away", recorder::BackendErrorKind::NoDevice}));
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard lock(settings_mutex_);
    return !failures_.empty();
  }));
  {
    std::lock_guard lock(settings_mutex_);
    EXPECT_EQ(failures_, std::vector<std::string>{"transcribe: DeviceLost"});
  }
  auto samples = m->finish_recording("transcribe", m->stop_generation());
  ASSERT_TRUE(samples);
  EXPECT_GE(std::count(samples->begin(), samples->end(), 0.5f), 3000);
  auto failure = m->last_recording_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->recorder_kind, RecorderErrorKind::DeviceLost);

  // The next recording reopens and is whole again.
  auto next = m->try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(logs_.contains("Microphone stream failed; reopening"));
  ASSERT_TRUE(m->finish_recording("transcribe", m->stop_generation()));
  EXPECT_FALSE(m->last_recording_failure());
  std::lock_guard lock(settings_mutex_);
  EXPECT_EQ(failures_.size(), 1u);  // a failure of an idle stream is nobody's dictation
}

}  // namespace
}  // namespace vumo::audio
