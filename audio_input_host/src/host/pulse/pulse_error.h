// How the PulseAudio host turns its failures into AudioHostError values.
#pragma once

#include <string>
#include <string_view>

#include "audio_input_host/host_error.h"

namespace vumo::audio_host {

// An error of `kind` with the fixed or built `message`.
inline AudioHostError host_error(AudioHostErrorKind kind, std::string message) {
  return AudioHostError(kind, std::move(message));
}
// An error of `kind` that shows its kind's text.
inline AudioHostError host_error(AudioHostErrorKind kind) { return AudioHostError(kind); }

// The error for a PulseAudio error code (PA_ERR_...): its kind from the
// code, its message the library's text for it and " (pulse error N)".
AudioHostError host_error_from_pulse(int code);

// The text an error displays (its message, else its kind's text).
inline std::string display_text(const AudioHostError& error) { return error.display(); }

// The same error with another kind.
inline AudioHostError with_kind(AudioHostErrorKind kind, const AudioHostError& error) {
  return error.message() ? AudioHostError(kind, *error.message()) : AudioHostError(kind);
}

}  // namespace vumo::audio_host
