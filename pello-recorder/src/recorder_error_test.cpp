/*
 * Pins down the exact user texts, numeric codes and log levels of the error kinds, and how an
 * error is assembled, cloned and given the permission hint. Strings are compared whole, so a
 * change of wording or of enum order has to be made here as well. The tests share one made-up
 * device, whose name and backend appear in the expected messages.
 */
#include "pello-recorder/src/recorder_error.h"

#include <gtest/gtest.h>

namespace vumo::recorder {
namespace {

using namespace std::chrono_literals;
using K = RecorderErrorKind;

// The id is set so that the device comparison in the clone test covers it; `message()` prints only
// the name and the backend.
InputDevice mic() {
  InputDevice d;
  d.id = "pulseaudio:alsa_input.usb";
  d.name = "USB Mic";
  d.backend = "PulseAudio";
  return d;
}

TEST(RecorderError, TextsOfEveryKindWithAndWithoutDevice) {
  struct Case {
    K kind;
    const char* long_text;
    const char* with_device;  // nullptr: the long text also with a device
    log::Level level;
  };
  // The rows must stay in the enum's numeric order, because the loop below counts along with them.
  const Case cases[] = {
      {K::DeviceUnavailable, "no input device is available", "is not available", log::Level::Error},
      {K::DeviceBusy, "the input device is in use by another application", "is in use by another application", log::Level::Error},
      {K::PermissionDenied, "microphone access was denied", "access was denied", log::Level::Warn},
      {K::UnsupportedFormat, "the requested format is not supported", "cannot deliver the requested format", log::Level::Error},
      {K::InvalidChannel, "the requested channel does not exist", "has no such channel", log::Level::Error},
      {K::OpenTimedOut, "the input device did not finish opening in time", "did not finish opening in time", log::Level::Error},
      {K::NoAudio, "the input device never delivered audio", "never delivered audio", log::Level::Warn},
      {K::DeviceLost, "the input device disconnected", "disconnected", log::Level::Warn},
      {K::StreamInvalidated, "the input stream was invalidated", "stream was invalidated", log::Level::Warn},
      {K::Stalled, "the input device stopped delivering audio", "stopped delivering audio", log::Level::Warn},
      {K::SinkStalled, "the sink stopped returning", nullptr, log::Level::Error},
      {K::Backend, "the audio backend reported an error", "reported an error", log::Level::Warn},
      {K::Processing, "audio processing failed (a bug in pello-recorder)", nullptr, log::Level::Error},
      {K::AlreadyRecording, "a recording is already active", nullptr, log::Level::Error},
      {K::NotRecording, "there is no recording to stop", nullptr, log::Level::Error},
      {K::StopFromSink, "stop cannot be called from inside the sink", nullptr, log::Level::Error},
      {K::CloseTimedOut, "the input device did not finish closing in time", "did not finish closing in time", log::Level::Error},
  };
  int code = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(kind_name(c.kind));
    // Ties each row to its number: DeviceUnavailable must be 0 and CloseTimedOut, the last row,
    // 16. Inserting or reordering enumerators breaks this.
    EXPECT_EQ(static_cast<int>(c.kind), code++);
    EXPECT_EQ(RecorderError(c.kind).message(), c.long_text);
    // Rows with nullptr expect the long text again, which shows that an attached device is ignored
    // for kinds without a short form.
    std::string expected = c.with_device ? std::string("USB Mic (PulseAudio) ") + c.with_device : c.long_text;
    EXPECT_EQ(RecorderError(c.kind).with_device(mic()).message(), expected);
    EXPECT_EQ(log_level(c.kind), c.level);
  }
  // Spot checks of the names; the loop uses `kind_name` only to label its failures.
  EXPECT_EQ(kind_name(K::PermissionDenied), "PermissionDenied");
  EXPECT_EQ(kind_name(K::Backend), "Backend");
}

TEST(RecorderError, ElapsedComesBeforeTheDetail) {
  // The time is one nanosecond short of 2.45 s, so one decimal gives 2.4.
  RecorderError e = RecorderError(K::Stalled).with_device(mic()).with_elapsed(2s + 449'999'999ns).with_detail("why");
  EXPECT_EQ(e.message(), "USB Mic (PulseAudio) stopped delivering audio 2.4 s into the stream: why");
  // Zero is a time that is known, not one that is missing, so the phrase still appears.
  EXPECT_EQ(RecorderError(K::NoAudio).with_elapsed(0ns).message(),
            "the input device never delivered audio 0.0 s into the stream");
  EXPECT_EQ(RecorderError(K::Backend).with_detail("boom").message(), "the audio backend reported an error: boom");
}

TEST(RecorderError, CloneIsDeepAndIndependent) {
  RecorderError a = RecorderError(K::DeviceLost).with_device(mic()).with_elapsed(1s).with_detail("gone");
  RecorderError b = a.clone();
  // Changing the original after cloning is what exposes a shared record: `b` would then read
  // "changed" instead of "gone".
  a.set_detail("changed");
  EXPECT_EQ(b.kind(), K::DeviceLost);
  EXPECT_EQ(*b.detail(), "gone");
  EXPECT_EQ(b.device(), mic());
  EXPECT_EQ(b.elapsed(), std::chrono::nanoseconds(1s));
}

TEST(RecorderError, PermissionHint) {
  // The Linux wording: no Windows privacy settings to point at.
  EXPECT_EQ(kPermissionHint.find("Settings >"), std::string_view::npos);
  EXPECT_NE(kPermissionHint.find("sound server"), std::string_view::npos);
  // With no detail of its own, the error's detail becomes the hint alone, without a trailing
  // colon.
  RecorderError bare = attach_permission_hint(RecorderError(K::PermissionDenied));
  EXPECT_EQ(*bare.detail(), kPermissionHint);
  RecorderError os = attach_permission_hint(RecorderError(K::PermissionDenied).with_detail("Access is denied."));
  EXPECT_EQ(*os.detail(), std::string(kPermissionHint) + ": Access is denied.");
  // No device is attached, so the long text leads, followed by the hint and then the system's own
  // words.
  EXPECT_EQ(os.message(), "microphone access was denied: " + *os.detail());
}

}  // namespace
}  // namespace vumo::recorder
