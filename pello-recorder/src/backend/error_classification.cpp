/*
 * Sorts audio-platform failures in two stages. A host error first becomes a `BackendError`: the
 * host kind picks a starting class, then `map_os_error` may correct it from the message and
 * describe a known code. The `BackendError` then becomes a `RecorderError` by one of two
 * functions, because the same class means different things before and during capture: NoDevice is
 * an unavailable device on opening, but a lost one or a denied permission while streaming. No
 * state is kept between calls; only the stream variant consults the backend and the shared capture
 * state.
 */
#include "pello-recorder/src/backend/error_classification.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/core.h>

#include "pello-recorder/src/capture/capture_shared.h"

namespace vumo::recorder {
namespace {

using audio_host::AudioHostErrorKind;

struct NamedCode {
  std::uint32_t code;
  std::string_view name;
  std::string_view text;
};

// Codes are kept as unsigned 32-bit patterns to match what `parse_os_error_code` returns;
// 0x8889000A appears in a message as -2004287478. A code absent here leaves the message text as it
// is.
constexpr std::array<NamedCode, 5> kNamedCodes = {{
    {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED", "the device was removed or disabled"},
    {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE", "another application has exclusive use of the device"},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING", "the Windows Audio service is not running"},
    {0x88890026, "AUDCLNT_E_RESOURCES_INVALIDATED", "the stream's resources were invalidated"},
    {0x80070490, "ERROR_NOT_FOUND", "the audio endpoint is gone (the Windows Audio service restarted?)"},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  // `tolower` is undefined for most negative values, so a byte above 0x7F, as in UTF-8 text, must
  // go through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

BackendErrorKind backend_kind_of(AudioHostErrorKind kind) {
  switch (kind) {
    case AudioHostErrorKind::DeviceBusy: return BackendErrorKind::Busy;
    case AudioHostErrorKind::DeviceChanged: return BackendErrorKind::Rerouted;
    case AudioHostErrorKind::DeviceNotAvailable: return BackendErrorKind::NoDevice;
    case AudioHostErrorKind::PermissionDenied: return BackendErrorKind::AccessDenied;
    case AudioHostErrorKind::RealtimeDenied: return BackendErrorKind::NoRealtime;
    case AudioHostErrorKind::StreamInvalidated: return BackendErrorKind::Invalidated;
    case AudioHostErrorKind::UnsupportedConfig: return BackendErrorKind::BadConfig;
    case AudioHostErrorKind::Xrun: return BackendErrorKind::Overrun;
    // Starting as Unclassified lets `map_os_error` still promote these by error code, which it
    // does for no other class.
    case AudioHostErrorKind::HostUnavailable:
    case AudioHostErrorKind::InvalidInput:
    case AudioHostErrorKind::ResourceExhausted:
    case AudioHostErrorKind::UnsupportedOperation:
    case AudioHostErrorKind::BackendError:
    case AudioHostErrorKind::Other: return BackendErrorKind::Unclassified;
  }
  return BackendErrorKind::Unclassified;
}

BackendError host_error_to_backend_error(const audio_host::AudioHostError& error) {
  switch (error.kind()) {
    case AudioHostErrorKind::RealtimeDenied:
      return {"Real-time scheduling was refused for the audio thread", BackendErrorKind::NoRealtime};
    case AudioHostErrorKind::Xrun:
      return {"A buffer overrun or underrun occurred", BackendErrorKind::Overrun};
    default:
      return map_os_error(backend_kind_of(error.kind()), error.display());
  }
}

BackendError backend_error_from_host(std::string_view context, const audio_host::AudioHostError& error) {
  // The context is joined before classification, so its words count in the text rules as well as
  // the host's.
  return map_os_error(backend_kind_of(error.kind()), fmt::format("{}: {}", context, error.display()));
}

std::optional<std::uint32_t> parse_os_error_code(std::string_view message) {
  constexpr std::string_view kMarker = "(os error ";
  // The last marker counts, since a message may quote an earlier error.
  std::size_t at = message.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kMarker.size());
  if (rest.empty() || rest.back() != ')') return std::nullopt;
  std::string_view number = rest.substr(0, rest.size() - 1);
  // `from_chars` takes no leading plus, so it is dropped here; the inner check keeps "+-5" from
  // passing as -5.
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (!number.empty() && number.front() == '-') return std::nullopt;
  }
  if (number.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // A positive number such as errno 111 is dropped, while -2147023728 passes and wraps to
  // 0x80070490 in the cast below.
  if (value >= 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

BackendError map_os_error(BackendErrorKind kind, std::string message) {
  std::optional<std::uint32_t> code = parse_os_error_code(message);
  if (kind != BackendErrorKind::AccessDenied) {
    std::string low = lower(message);
    // Access wording is tested first so that it wins over a missing device in the same text;
    // -2147024891 is 0x80070005 in signed decimal.
    if (contains(low, "access is denied") || contains(low, "permission denied") ||
        contains(low, "0x80070005") || contains(low, "os error -2147024891")) {
      kind = BackendErrorKind::AccessDenied;
    } else if (contains(low, "no input device found") ||
               (contains(low, "failed to fetch preferred config") && contains(low, "coreaudio"))) {
      kind = BackendErrorKind::NoDevice;
    } else if (kind == BackendErrorKind::Unclassified && code &&
               (*code == 0x80070490 || *code == 0x88890010)) {
      // Only a still unclassified error is promoted by code; a NoDevice carrying 0x80070490 stays
      // NoDevice.
      kind = BackendErrorKind::Invalidated;
    }
  }
  if (code) {
    auto named = std::find_if(kNamedCodes.begin(), kNamedCodes.end(),
                              [&](const NamedCode& n) { return n.code == *code; });
    if (named != kNamedCodes.end()) {
      std::string description = fmt::format("{} ({}, 0x{:08X})", named->text, named->name, named->code);
      // The search is case-sensitive, so it finds the capitalised system text and not the "(os
      // error N)" suffix. With FormatMessageW() also present, everything from there on is
      // replaced, and only a lead such as "Failed: " stays in front of the description.
      std::size_t os_error_at = message.find("OS Error ");
      if (os_error_at != std::string::npos && contains(message, "FormatMessageW()")) {
        message = message.substr(0, os_error_at) + description;
      } else {
        message = fmt::format("{}: {}", message, description);
      }
    }
  }
  return {std::move(message), kind};
}

RecorderError recorder_error_from_backend(const BackendError& error,
                                          const std::optional<InputDevice>& device) {
  RecorderErrorKind kind = RecorderErrorKind::Backend;
  switch (error.kind) {
    case BackendErrorKind::NoDevice: kind = RecorderErrorKind::DeviceUnavailable; break;
    case BackendErrorKind::Busy: kind = RecorderErrorKind::DeviceBusy; break;
    case BackendErrorKind::AccessDenied: kind = RecorderErrorKind::PermissionDenied; break;
    default: break;
  }
  RecorderError result = RecorderError(kind).with_device(device).with_detail(error.message);
  // The detail must already be set here, because the hint is combined with it.
  if (kind == RecorderErrorKind::PermissionDenied) result = attach_permission_hint(std::move(result));
  return result;
}

RecorderError recorder_error_from_stream_error(AudioBackend& backend, const CaptureShared& shared,
                                               const BackendError& error) {
  RecorderErrorKind kind = RecorderErrorKind::Backend;
  switch (error.kind) {
    case BackendErrorKind::Invalidated:
    case BackendErrorKind::Rerouted: kind = RecorderErrorKind::StreamInvalidated; break;
    case BackendErrorKind::AccessDenied: kind = RecorderErrorKind::PermissionDenied; break;
    case BackendErrorKind::NoDevice:
      kind = RecorderErrorKind::DeviceLost;
      // Consent is read only when the backend does not show a denial right after opening; an
      // Unknown answer leaves DeviceLost standing.
      if (!backend.checks_permission_after_open() &&
          backend.microphone_permission() == MicrophonePermission::Denied) {
        kind = RecorderErrorKind::PermissionDenied;
      }
      break;
    default: break;
  }
  RecorderError result = shared.error(kind);
  result.set_detail(error.message);
  if (kind == RecorderErrorKind::PermissionDenied) result = attach_permission_hint(std::move(result));
  return result;
}

}  // namespace vumo::recorder
