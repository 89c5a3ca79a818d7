// The dictation's microphone over the real manager (scripted capture
// backend): the stop's first step reaches the manager, and a recording the
// microphone cut short is reported with its capture failure.
#include "actions/manager_microphone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "managers/audio/scripted_environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll.h"

namespace vumo::actions {
namespace {

using vumo::testing::poll_until;
using namespace std::chrono_literals;

// The dictation's microphone over an always-on scripted device fed `samples`
// each millisecond.
class ManagerMicrophoneTest : public ::testing::Test {
 protected:
  void start(std::vector<float> samples) {
    mic_.emplace(std::move(samples), [this](const std::string&, const audio::AudioError&) { ++failures_; });
    manager_ = mic_->manager;
    microphone_.emplace(manager_);
  }

  vumo::testing::LogCapture logs_{1, 5};
  std::atomic<int> failures_{0};
  std::optional<audio::testing::FedMicrophone> mic_;
  std::shared_ptr<audio::AudioRecordingManager> manager_;
  std::optional<ManagerMicrophone> microphone_;
};

// A capture failure is told by what the user can do about it: the sound
// system's failures (a sound server that is not running among them) say to
// check the sound server and the microphone; the recorder's own state is
// not the sound system's fault.
TEST(RecordingFailureOf, TheCaptureKindChoosesTheNotice) {
  using Kind = recorder::RecorderErrorKind;
  using Code = notices::NoticeCode;
  const std::pair<std::optional<Kind>, Code> cases[] = {
      {Kind::Backend, Code::MicrophoneOpenFailed},       {Kind::DeviceBusy, Code::MicrophoneOpenFailed},
      {Kind::OpenTimedOut, Code::MicrophoneOpenFailed},  {Kind::DeviceUnavailable, Code::NoMicrophone},
      {Kind::DeviceLost, Code::NoMicrophone},            {Kind::PermissionDenied, Code::MicPermissionDenied},
      {Kind::AlreadyRecording, Code::RecordingFailed},   {std::nullopt, Code::RecordingFailed},
  };
  for (const auto& [kind, code] : cases) {
    const audio::AudioError error{"Failed to start recorder", "Failed to connect to the sound server", kind};
    const notices::Notice notice = recording_failure_notice(recording_failure_of(error));
    EXPECT_EQ(notice.code, code) << (kind ? recorder::kind_name(*kind) : "none");
    EXPECT_EQ(notice.detail, "Failed to start recorder: Failed to connect to the sound server");
  }
}

TEST_F(ManagerMicrophoneTest, TheStopsStepsAndACutShortRecordingReachTheDictation) {
  start({});
  ManagerMicrophone& microphone = *microphone_;
  ASSERT_TRUE(microphone.try_start_recording("transcribe", VadMode::Off));
  const auto serial = manager_->recording_serial();
  microphone.advance_recording_generation();
  EXPECT_EQ(manager_->recording_serial(), serial + 1);  // a late readiness signal is ignored
  ASSERT_TRUE(microphone.take_recording("transcribe", microphone.cancel_generation()));
  EXPECT_FALSE(microphone.recording_failure());

  ASSERT_TRUE(microphone.try_start_recording("transcribe", VadMode::Off));
  mic_->backend->stream()->report(recorder::BackendError{"the device went away", recorder::BackendErrorKind::NoDevice});
  ASSERT_TRUE(poll_until([&] { return failures_ == 1; }));
  ASSERT_TRUE(microphone.take_recording("transcribe", microphone.cancel_generation()));
  auto failure = microphone.recording_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->capture, RecordingStartFailure::Capture::DeviceUnavailable);
  EXPECT_NE(failure->text.find("the device went away"), std::string::npos) << failure->text;
  EXPECT_EQ(recording_failure_notice(*failure).code, notices::NoticeCode::NoMicrophone);
}

// The "cancel" binding's discard takes the running recording only: one set
// aside (its dictation was released while the previous one was still
// transcribed) stays for its pipeline, and the cancel counter stays. The
// full cancel takes both.
TEST_F(ManagerMicrophoneTest, DiscardingTheRunningRecordingLeavesOneSetAside) {
  start(std::vector<float>(16, 0.25f));
  ManagerMicrophone& microphone = *microphone_;
  for (const bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "discard" : "cancel");
    const auto generation = microphone.cancel_generation();
    ASSERT_TRUE(microphone.try_start_recording("transcribe", VadMode::Off));
    microphone.set_aside_recording("transcribe");
    ASSERT_TRUE(microphone.try_start_recording("transcribe_with_post_process", VadMode::Off));
    EXPECT_TRUE(discard ? microphone.discard_recording() : microphone.cancel_recording());
    EXPECT_FALSE(microphone.is_recording());
    EXPECT_EQ(microphone.holds_set_aside("transcribe"), discard);
    auto kept = microphone.take_recording("transcribe", generation);
    EXPECT_EQ(kept.has_value(), discard);
    EXPECT_EQ(microphone.cancel_generation() == generation, discard);
    EXPECT_FALSE(microphone.discard_recording());  // nothing runs any more
  }
}

// A recording that a cancel (either) discarded before its stop could set it
// aside leaves nothing set aside: an entry without samples would be taken
// by the next dictation of the binding, whose own recording would run on.
TEST_F(ManagerMicrophoneTest, ARecordingACancelDiscardedLeavesNothingSetAside) {
  start(std::vector<float>(16, 0.25f));
  ManagerMicrophone& microphone = *microphone_;
  for (const bool discard : {true, false}) {
    SCOPED_TRACE(discard ? "discard" : "cancel");
    ASSERT_TRUE(microphone.try_start_recording("transcribe", VadMode::Off));
    EXPECT_TRUE(discard ? microphone.discard_recording() : microphone.cancel_recording());
    EXPECT_FALSE(microphone.set_aside_recording("transcribe"));
    EXPECT_FALSE(microphone.holds_set_aside("transcribe"));
  }
}

}  // namespace
}  // namespace vumo::actions
