/*
 * Maps error kinds to fixed English text and builds the messages that travel with them. The two
 * meet in display(), where a stored message wins and kind_text() fills in when there is none.
 * with_context() goes through display(), so a prefix can be put before either form.
 */
#include "audio_input_host/host_error.h"

#include <fmt/core.h>

namespace vumo::audio_host {

// The views point at string literals, so they stay valid for the whole run. With no default label,
// compilers can warn when a new kind lacks a case; a value outside the enum ends at the last
// return, with the same text as Other.
std::string_view kind_text(AudioHostErrorKind kind) {
  switch (kind) {
    case AudioHostErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case AudioHostErrorKind::DeviceChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case AudioHostErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case AudioHostErrorKind::HostUnavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case AudioHostErrorKind::InvalidInput:
      return "Invalid input or argument.";
    case AudioHostErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case AudioHostErrorKind::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches under load.";
    case AudioHostErrorKind::ResourceExhausted:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case AudioHostErrorKind::StreamInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case AudioHostErrorKind::UnsupportedConfig:
      return "The requested stream configuration is not supported by the device.";
    case AudioHostErrorKind::UnsupportedOperation:
      return "The requested operation is not supported.";
    case AudioHostErrorKind::Xrun:
      return "A buffer underrun or overrun occurred.";
    case AudioHostErrorKind::BackendError:
      return "The audio backend returned an unclassified error.";
    case AudioHostErrorKind::Other:
      return "An error occurred.";
  }
  return "An error occurred.";
}

std::string AudioHostError::display() const {
  // An empty string still counts as a message: the check is whether the optional holds a value,
  // not whether it has text.
  if (message_) return *message_;
  return std::string(kind_text(kind_));
}

AudioHostError with_context(std::string_view context, const AudioHostError& inner) {
  // The result has its own message even when inner had none, since the kind's text is copied into
  // it here.
  return AudioHostError(inner.kind(), fmt::format("{}: {}", context, inner.display()));
}

std::string os_error_message(std::string_view system_text, std::int32_t code) {
  return fmt::format("{} (os error {})", system_text, code);
}

}  // namespace vumo::audio_host
