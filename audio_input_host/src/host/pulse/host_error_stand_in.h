// Temporary: the host's error type until the shared one lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vumo::audio_host {

enum class AudioHostErrorKind : std::uint8_t {
  DeviceBusy, DeviceChanged, DeviceNotAvailable, HostUnavailable, InvalidInput, PermissionDenied,
  RealtimeDenied, ResourceExhausted, StreamInvalidated, UnsupportedConfig, UnsupportedOperation, Xrun,
  BackendError, Other,
};

struct AudioHostError {
  AudioHostErrorKind kind = AudioHostErrorKind::Other;
  std::optional<std::string> message;
  std::string text() const { return message.value_or("kind text"); }
};

}  // namespace vumo::audio_host
