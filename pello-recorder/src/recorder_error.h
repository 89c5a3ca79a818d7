// The capture engine's failure value.
//
// Every failure of the engine (open, start, stop, close, the device listing,
// the open step, the device and delivery threads) reaches its callers as a
// `RecorderError`: a kind, optionally the device the failing stream was opened
// on, how long the stream had been running, and a detail text. The
// application shows `message()` to the user unchanged and branches on
// `kind()`.
//
// A `RecorderError` is a handle to one heap record so that results carrying it
// stay one word wide; it is move-only, and `clone()` is the explicit deep copy
// used to hand one failure to several holders.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "pello-recorder/src/backend/audio_backend.h"

namespace vumo::recorder {

enum class RecorderErrorKind : std::uint8_t {
  DeviceUnavailable = 0,
  DeviceBusy = 1,
  PermissionDenied = 2,
  UnsupportedFormat = 3,
  InvalidChannel = 4,
  OpenTimedOut = 5,
  NoAudio = 6,
  DeviceLost = 7,
  StreamInvalidated = 8,
  Stalled = 9,
  SinkStalled = 10,
  Backend = 11,
  Processing = 12,
  AlreadyRecording = 13,
  NotRecording = 14,
  StopFromSink = 15,
  CloseTimedOut = 16,
};

// The kind's name, e.g. "PermissionDenied", for log lines.
std::string_view kind_name(RecorderErrorKind kind);
// The text used without a device (and always for the kinds that have no
// short form).
std::string_view long_text(RecorderErrorKind kind);
// The level at which a latched failure of this kind is logged.
log::Level log_level(RecorderErrorKind kind);

// The hint attached to every permission failure. On Linux a refusal comes
// from the sound server (its access rules) or from a sandbox's portal in
// front of it; there is no system-wide privacy switch to point at.
inline constexpr std::string_view kPermissionHint =
    "the sound server refused this application access to the microphone (check that your user may use the "
    "sound server, and the microphone permission of any sandbox Vumo runs in)";

class RecorderError {
 public:
  // A new error of `kind` with no device, no elapsed time and no detail.
  explicit RecorderError(RecorderErrorKind kind);
  RecorderError(RecorderError&&) noexcept = default;
  RecorderError& operator=(RecorderError&&) noexcept = default;
  RecorderError(const RecorderError&) = delete;
  RecorderError& operator=(const RecorderError&) = delete;
  ~RecorderError();

  RecorderError clone() const;

  RecorderErrorKind kind() const { return inner_->kind; }
  const std::optional<InputDevice>& device() const { return inner_->device; }
  const std::optional<std::chrono::nanoseconds>& elapsed() const { return inner_->elapsed; }
  const std::optional<std::string>& detail() const { return inner_->detail; }

  RecorderError&& with_device(std::optional<InputDevice> device) &&;
  RecorderError&& with_elapsed(std::optional<std::chrono::nanoseconds> elapsed) &&;
  RecorderError&& with_detail(std::string detail) &&;
  void set_detail(std::string detail) { inner_->detail = std::move(detail); }

  // The full text shown to the user: "<device> (<backend>) <short text>" or
  // the long text, then " 2.4 s into the stream" when a time is known, then
  // ": <detail>" when there is one.
  std::string message() const;

 private:
  struct Inner {
    RecorderErrorKind kind;
    std::optional<InputDevice> device;
    std::optional<std::chrono::nanoseconds> elapsed;
    std::optional<std::string> detail;
  };
  std::unique_ptr<Inner> inner_;
};

// Puts the permission hint in front of the detail ("<hint>: <detail>"), or
// makes it the detail when there is none.
RecorderError attach_permission_hint(RecorderError error);

}  // namespace vumo::recorder
