// How the PulseAudio host turns its failures into AudioHostError values.
#pragma once

#include <string>
#include <string_view>

#include "audio_input_host/src/host/pulse/host_error_stand_in.h"

namespace vumo::audio_host {

// An error of `kind` with the fixed or built `message`.
AudioHostError host_error(AudioHostErrorKind kind, std::string message);
// An error of `kind` that shows its kind's text.
AudioHostError host_error(AudioHostErrorKind kind);

// The error for a PulseAudio error code (PA_ERR_...): its kind from the
// code, its message the library's text for it and " (pulse error N)".
AudioHostError host_error_from_pulse(int code);

// `inner` with "context: " in front of its text; the kind stays.
AudioHostError with_context(std::string_view context, AudioHostError inner);

// The text an error displays (its message, else its kind's text).
std::string display_text(const AudioHostError& error);

}  // namespace vumo::audio_host
