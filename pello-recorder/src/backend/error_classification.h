// How audio-platform failures become engine errors.
//
// Host errors are classified once, where they enter the engine: into a
// `BackendError` (a class and a message) by the host error's kind, with text
// rules that correct the class and name well-known audio error codes; then
// into a `RecorderError`, one way for listing and opening, another for a
// failure of a running stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio_input_host/host_error.h"
#include "pello-recorder/src/backend/audio_backend.h"
#include "pello-recorder/src/recorder_error.h"

namespace vumo::recorder {

class CaptureShared;

// The class a host error kind starts with.
BackendErrorKind backend_kind_of(audio_host::AudioHostErrorKind kind);

// A host error reported by a running stream or the device listing. Refused
// real-time scheduling and over/underruns get fixed texts; every other kind
// goes through `map_os_error` with the host's display text.
BackendError host_error_to_backend_error(const audio_host::AudioHostError& error);

// A host error from opening or starting a stream: "<context>: <host text>",
// classified by kind and then by `map_os_error`.
BackendError backend_error_from_host(std::string_view context, const audio_host::AudioHostError& error);

// Corrects the class by the message's words (access denied, no device, a
// vanished endpoint) and names a known audio error code found in the
// message's "(os error N)" suffix.
BackendError map_os_error(BackendErrorKind kind, std::string message);

// The negative number of a trailing "(os error N)", as its 32-bit pattern.
std::optional<std::uint32_t> parse_os_error_code(std::string_view message);

// Listing and opening: NoDevice -> DeviceUnavailable, Busy -> DeviceBusy,
// AccessDenied -> PermissionDenied (with the hint), others -> Backend; the
// message becomes the detail.
RecorderError recorder_error_from_backend(const BackendError& error,
                                          const std::optional<InputDevice>& device);

// A failure of a running stream, stamped with the stream's device and time.
// A lost device counts as a denied permission when the backend only sees
// the consent that way and the consent reads Denied.
RecorderError recorder_error_from_stream_error(AudioBackend& backend, const CaptureShared& shared,
                                               const BackendError& error);

}  // namespace vumo::recorder
