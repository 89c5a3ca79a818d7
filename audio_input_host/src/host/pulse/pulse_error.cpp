/*
 * Turns a PulseAudio error code into an AudioHostError: a switch picks the kind, and the library's
 * text with the number appended becomes the message, so code 1 reads "Access denied (pulse error
 * 1)".
 */
#include "audio_input_host/src/host/pulse/pulse_error.h"

#include <pulse/def.h>
#include <pulse/error.h>

namespace vumo::audio_host {

namespace {

AudioHostErrorKind kind_of_pulse_code(int code) {
  switch (code) {
    case PA_ERR_NOENTITY:
      return AudioHostErrorKind::DeviceNotAvailable;
    case PA_ERR_BUSY:
      return AudioHostErrorKind::DeviceBusy;
    // The server (or the sandbox in front of it) refused this client.
    case PA_ERR_ACCESS:
      return AudioHostErrorKind::PermissionDenied;
    case PA_ERR_TIMEOUT:
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_NOTIMPLEMENTED:
      return AudioHostErrorKind::HostUnavailable;
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
    case PA_ERR_BADSTATE:
      return AudioHostErrorKind::StreamInvalidated;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_TOOLARGE:
      return AudioHostErrorKind::UnsupportedConfig;
    case PA_ERR_INVALID:
      return AudioHostErrorKind::InvalidInput;
    // Codes without a case of their own land here; the number in the message still tells them
    // apart.
    default:
      return AudioHostErrorKind::BackendError;
  }
}

}  // namespace

AudioHostError host_error_from_pulse(int code) {
  const char* text = pa_strerror(code);
  // Building a std::string from a null pointer is undefined, so a null text is replaced first.
  std::string message = text ? text : "Unknown error";
  message += " (pulse error " + std::to_string(code) + ")";
  return AudioHostError(kind_of_pulse_code(code), std::move(message));
}

}  // namespace vumo::audio_host
