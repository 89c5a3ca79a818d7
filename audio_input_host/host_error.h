// The one error type of the audio input host.
//
// Every failure of the input host (device listing, stream build, the capture
// thread) is an `AudioHostError`: a kind from a fixed list of fourteen, each
// with a fixed user text, and an optional message. Operations return it; the
// capture thread hands it to the stream's error callback. The capture engine
// (pello-recorder) classifies it by kind.
//
// Display: the message when there is one, else the kind's text; the kind is
// never written beside a message. An operation adds its context with
// `with_context`, which keeps the inner kind:
//
//   return std::unexpected(with_context("Failed to get audio client", inner));
//   // -> "Failed to get audio client: <inner's display text>"
//
// Values are plain data: copy, move and pass them between threads freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::audio_host {

// Kinds in their fixed order; the value is the kind's number.
enum class AudioHostErrorKind : std::uint8_t {
  DeviceBusy = 0,
  DeviceChanged = 1,
  DeviceNotAvailable = 2,
  HostUnavailable = 3,
  InvalidInput = 4,
  PermissionDenied = 5,
  RealtimeDenied = 6,
  ResourceExhausted = 7,
  StreamInvalidated = 8,
  UnsupportedConfig = 9,
  UnsupportedOperation = 10,
  Xrun = 11,
  BackendError = 12,
  Other = 13,
};

// The text a kind displays, e.g. "A buffer underrun or overrun occurred."
std::string_view kind_text(AudioHostErrorKind kind);

class AudioHostError {
 public:
  // An error that displays its kind's text.
  explicit AudioHostError(AudioHostErrorKind kind) : kind_(kind) {}
  AudioHostError(AudioHostErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  AudioHostErrorKind kind() const { return kind_; }
  // The error's own message, if it has one.
  const std::optional<std::string>& message() const { return message_; }
  // The message, or the kind's text when there is none.
  std::string display() const;

  friend bool operator==(const AudioHostError&, const AudioHostError&) = default;

 private:
  AudioHostErrorKind kind_;
  std::optional<std::string> message_;
};

// `inner` with `context`, ": " and inner's display text as its message; the
// kind stays inner's.
AudioHostError with_context(std::string_view context, const AudioHostError& inner);

// The message form of a failed system call: the system's text for the error
// number, then " (os error N)" with N in signed decimal. The capture engine
// reads the number back from that suffix.
std::string os_error_message(std::string_view system_text, std::int32_t code);

}  // namespace vumo::audio_host
