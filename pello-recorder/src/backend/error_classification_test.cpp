/*
 * Checks the error conversions table by table: host kind to class, the text rules and code names,
 * the suffix parser, and the two routes to a recorder error. The first four tests need nothing but
 * their inputs. The last one drives a fake clock, a fake backend and a shared capture state, whose
 * device and start time must be in place before the errors are made.
 */
#include "pello-recorder/src/backend/error_classification.h"

#include <gtest/gtest.h>

#include "pello-recorder/src/backend/fake_backend.h"
#include "pello-recorder/src/capture/capture_shared.h"

namespace vumo::recorder {
namespace {

// Leaves the other fields at their defaults, so the device has no channel count and no stable id.
InputDevice named_device(std::string id, std::string name, std::string backend = "PulseAudio", bool is_default = false) {
  InputDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.backend = std::move(backend);
  d.is_default = is_default;
  return d;
}

using audio_host::AudioHostError;
using HK = audio_host::AudioHostErrorKind;
using BK = BackendErrorKind;

// Each row takes the running-stream route twice, without and with a host message, and the opening
// route once. RealtimeDenied and Xrun show the difference: their fixed text replaces "stream
// died", but on opening the host's "x" survives.
TEST(ErrorClassification, HostKindsToClasses) {
  struct Case {
    HK host;
    BK cls;
    const char* fixed;  // the fixed text, or nullptr for the host message
  };
  const Case cases[] = {
      {HK::DeviceBusy, BK::Busy, nullptr},
      {HK::DeviceChanged, BK::Rerouted, nullptr},
      {HK::DeviceNotAvailable, BK::NoDevice, nullptr},
      {HK::HostUnavailable, BK::Unclassified, nullptr},
      {HK::InvalidInput, BK::Unclassified, nullptr},
      {HK::PermissionDenied, BK::AccessDenied, nullptr},
      {HK::RealtimeDenied, BK::NoRealtime, "Real-time scheduling was refused for the audio thread"},
      {HK::ResourceExhausted, BK::Unclassified, nullptr},
      {HK::StreamInvalidated, BK::Invalidated, nullptr},
      {HK::UnsupportedConfig, BK::BadConfig, nullptr},
      {HK::UnsupportedOperation, BK::Unclassified, nullptr},
      {HK::Xrun, BK::Overrun, "A buffer overrun or underrun occurred"},
      {HK::BackendError, BK::Unclassified, nullptr},
      {HK::Other, BK::Unclassified, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.host));
    // Without a message the kind's own text travels.
    BackendError bare = host_error_to_backend_error(AudioHostError(c.host));
    EXPECT_EQ(bare.kind, c.cls);
    EXPECT_EQ(bare.message, c.fixed ? std::string(c.fixed) : std::string(audio_host::kind_text(c.host)));
    // This text must match none of the rules in `map_os_error`, or the class would no longer
    // follow from the host kind alone.
    BackendError with = host_error_to_backend_error(AudioHostError(c.host, "stream died"));
    EXPECT_EQ(with.kind, c.cls);
    EXPECT_EQ(with.message, c.fixed ? c.fixed : "stream died");
    // Opening has no fixed texts: the context and the host text.
    BackendError opened = backend_error_from_host("Failed to build input stream", AudioHostError(c.host, "x"));
    EXPECT_EQ(opened.kind, c.cls);
    EXPECT_EQ(opened.message, "Failed to build input stream: x");
  }
}

// Some rows repeat a code with another starting class: -2147023728 turns Unclassified into
// Invalidated but leaves NoDevice alone, and both get the same description. Other rows vary the
// letter case, since the word rules must ignore it.
TEST(ErrorClassification, TextRulesCorrectTheClassAndNameCodes) {
  struct Case {
    BK in;
    const char* message;
    BK out;
    const char* result;  // nullptr: unchanged
  };
  const Case cases[] = {
      {BK::Unclassified, "Failed: ACCESS IS DENIED", BK::AccessDenied, nullptr},
      {BK::Busy, "pa: Permission denied", BK::AccessDenied, nullptr},
      {BK::Unclassified, "code 0x80070005", BK::AccessDenied, nullptr},
      {BK::BadConfig, "No Input Device Found", BK::NoDevice, nullptr},
      // access beats absence
      {BK::BadConfig, "no input device found; access is denied", BK::AccessDenied, nullptr},
      {BK::Unclassified, "Failed to fetch preferred config: gone", BK::Unclassified, nullptr},
      {BK::Unclassified, "Failed to fetch preferred config: CoreAudio", BK::NoDevice, nullptr},
      {BK::Unclassified, "Element not found. (os error -2147023728)", BK::Invalidated,
       "Element not found. (os error -2147023728): the audio endpoint is gone (the Windows Audio service "
       "restarted?) (ERROR_NOT_FOUND, 0x80070490)"},
      {BK::NoDevice, "Element not found. (os error -2147023728)", BK::NoDevice,
       "Element not found. (os error -2147023728): the audio endpoint is gone (the Windows Audio service "
       "restarted?) (ERROR_NOT_FOUND, 0x80070490)"},
      {BK::Unclassified, "x (os error -2004287472)", BK::Invalidated,
       "x (os error -2004287472): the Windows Audio service is not running (AUDCLNT_E_SERVICE_NOT_RUNNING, "
       "0x88890010)"},
      {BK::Busy, "Failed: OS Error -2004287478 (FormatMessageW() returned error 317) (os error -2004287478)",
       BK::Busy,
       "Failed: another application has exclusive use of the device (AUDCLNT_E_DEVICE_IN_USE, 0x8889000A)"},
      {BK::Invalidated, "lost (os error -2004287484)", BK::Invalidated,
       "lost (os error -2004287484): the device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)"},
      {BK::Invalidated, "gone (os error -2004287450)", BK::Invalidated,
       "gone (os error -2004287450): the stream's resources were invalidated (AUDCLNT_E_RESOURCES_INVALIDATED, "
       "0x88890026)"},
      // an access-denied class keeps its message rules only
      {BK::AccessDenied, "no input device found", BK::AccessDenied, nullptr},
      {BK::Unclassified, "Connection refused (os error 111)", BK::Unclassified, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    BackendError e = map_os_error(c.in, c.message);
    EXPECT_EQ(e.kind, c.out);
    // Class and text change independently: "code 0x80070005" moves to AccessDenied with its text
    // intact, since only an "(os error N)" suffix can bring a description.
    EXPECT_EQ(e.message, c.result ? c.result : c.message);
  }
}

TEST(ErrorClassification, ParsesOnlyANegativeTrailingCode) {
  // -2147024891 plus 2^32 is 2147942405, which is 0x80070005.
  EXPECT_EQ(parse_os_error_code("a (os error -2147024891)"), 0x80070005u);
  // The search runs from the end, so the 1 is ignored and -1 becomes all ones.
  EXPECT_EQ(parse_os_error_code("a (os error 1) b (os error -1)"), 0xFFFFFFFFu);
  EXPECT_EQ(parse_os_error_code("a (os error 5)"), std::nullopt);
  EXPECT_EQ(parse_os_error_code("a (os error -5"), std::nullopt);
  // One trailing space is enough to fail, because the closing parenthesis must be the last
  // character.
  EXPECT_EQ(parse_os_error_code("a (os error -5) "), std::nullopt);
  EXPECT_EQ(parse_os_error_code("a (os error )"), std::nullopt);
  // A lone minus holds no digits, so `from_chars` reports an error; for "-12x" it stops at the x,
  // short of the end.
  EXPECT_EQ(parse_os_error_code("a (os error -)"), std::nullopt);
  EXPECT_EQ(parse_os_error_code("a (os error -12x)"), std::nullopt);
  // Beyond the range of a signed 32-bit integer, so the conversion fails rather than wraps.
  EXPECT_EQ(parse_os_error_code("a (os error -99999999999)"), std::nullopt);
  EXPECT_EQ(parse_os_error_code("no code"), std::nullopt);
}

// Invalidated ends as plain Backend on this route, while the running-stream test below expects
// StreamInvalidated for the same class.
TEST(ErrorClassification, ListingAndOpeningFailures) {
  InputDevice mic = named_device("m", "Mic");
  struct Case {
    BK cls;
    RecorderErrorKind kind;
  };
  const Case cases[] = {{BK::NoDevice, RecorderErrorKind::DeviceUnavailable},
                        {BK::Busy, RecorderErrorKind::DeviceBusy},
                        {BK::AccessDenied, RecorderErrorKind::PermissionDenied},
                        {BK::BadConfig, RecorderErrorKind::Backend},
                        {BK::Invalidated, RecorderErrorKind::Backend},
                        {BK::Overrun, RecorderErrorKind::Backend},
                        {BK::Unclassified, RecorderErrorKind::Backend}};
  for (const auto& c : cases) {
    RecorderError e = recorder_error_from_backend({"the message", c.cls}, std::nullopt);
    EXPECT_EQ(e.kind(), c.kind);
    // No device was passed and no stream has run, so the error must carry neither a device nor a
    // stream time.
    EXPECT_FALSE(e.device());
    EXPECT_FALSE(e.elapsed());
    if (c.kind == RecorderErrorKind::PermissionDenied) {
      EXPECT_EQ(*e.detail(), std::string(kPermissionHint) + ": the message");
    } else {
      EXPECT_EQ(*e.detail(), "the message");
    }
  }
  // With a device given, the message names it and its backend, then words the kind, then appends
  // the detail.
  EXPECT_EQ(recorder_error_from_backend({"busy", BK::Busy}, mic).message(),
            "Mic (PulseAudio) is in use by another application: busy");
}

// Consent matters for NoDevice alone: the Invalidated row keeps its kind although consent is
// Denied. A denied NoDevice becomes PermissionDenied unless the backend already checks permission
// after opening.
TEST(ErrorClassification, StreamFailuresCarryTheStreamAndConsultConsent) {
  FakeClock clock;
  auto [tx, rx] = make_channel<DeviceEvent>();
  CaptureShared shared(tx, clock);
  shared.offer_device(named_device("m", "Mic"));
  // The start is recorded before the clock moves, so the errors below report a stream that is 1.5
  // s old.
  shared.offer_stream_started(clock.now());
  clock.advance(std::chrono::milliseconds(1500));
  FakeBackend backend;

  struct Case {
    BK cls;
    MicrophonePermission consent;
    bool checks_after_open;
    RecorderErrorKind kind;
  };
  const Case cases[] = {
      {BK::Invalidated, MicrophonePermission::Denied, false, RecorderErrorKind::StreamInvalidated},
      {BK::Rerouted, MicrophonePermission::Allowed, false, RecorderErrorKind::StreamInvalidated},
      {BK::AccessDenied, MicrophonePermission::Allowed, false, RecorderErrorKind::PermissionDenied},
      {BK::NoDevice, MicrophonePermission::Allowed, false, RecorderErrorKind::DeviceLost},
      {BK::NoDevice, MicrophonePermission::Unknown, false, RecorderErrorKind::DeviceLost},
      {BK::NoDevice, MicrophonePermission::Denied, false, RecorderErrorKind::PermissionDenied},
      {BK::NoDevice, MicrophonePermission::Denied, true, RecorderErrorKind::DeviceLost},
      {BK::Busy, MicrophonePermission::Allowed, false, RecorderErrorKind::Backend},
      {BK::BadConfig, MicrophonePermission::Allowed, false, RecorderErrorKind::Backend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(backend_error_kind_name(c.cls));
    // Both settings are rewritten for each row, because the loop shares one backend.
    backend.set_permission(c.consent);
    backend.set_checks_permission_after_open(c.checks_after_open);
    RecorderError e = recorder_error_from_stream_error(backend, shared, {"gone", c.cls});
    EXPECT_EQ(e.kind(), c.kind);
    // A denial reported by the host gets the same hint as one inferred from consent.
    bool hinted = c.kind == RecorderErrorKind::PermissionDenied;
    EXPECT_EQ(*e.detail(), hinted ? std::string(kPermissionHint) + ": gone" : "gone");
  }
  // Relies on the last row having left consent at Allowed; with Denied still set, this would come
  // out as PermissionDenied.
  RecorderError lost = recorder_error_from_stream_error(backend, shared, {"gone", BK::NoDevice});
  EXPECT_EQ(lost.message(), "Mic (PulseAudio) disconnected 1.5 s into the stream: gone");
}

}  // namespace
}  // namespace vumo::recorder
