/*
 * Maps sample formats and error classes to names, and sample formats to storage sizes, through
 * stateless switches whose returned views point at string literals and so stay valid for the whole
 * run.
 */
#include "pello-recorder/src/backend/audio_backend.h"

namespace vumo::recorder {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return "U8";
    case SampleFormat::I8: return "I8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::I16: return "I16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::I24: return "I24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::I32: return "I32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::I64: return "I64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw integer.
  return "?";
}

std::size_t sample_format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8:
    case SampleFormat::I8: return 1;
    case SampleFormat::U16:
    case SampleFormat::I16: return 2;
    // The 24-bit types sit in 32-bit words, so 480 samples of I24 take 1920 bytes, not 1440.
    case SampleFormat::U24:
    case SampleFormat::I24:
    case SampleFormat::U32:
    case SampleFormat::I32:
    case SampleFormat::F32: return 4;
    case SampleFormat::U64:
    case SampleFormat::I64:
    case SampleFormat::F64: return 8;
  }
  // Zero marks a value outside the enumerators, so a caller that divides by the size must rule it
  // out first.
  return 0;
}

std::string_view backend_error_kind_name(BackendErrorKind kind) {
  switch (kind) {
    case BackendErrorKind::NoDevice: return "NoDevice";
    case BackendErrorKind::Busy: return "Busy";
    case BackendErrorKind::AccessDenied: return "AccessDenied";
    case BackendErrorKind::BadConfig: return "BadConfig";
    case BackendErrorKind::Invalidated: return "Invalidated";
    case BackendErrorKind::Rerouted: return "Rerouted";
    case BackendErrorKind::Overrun: return "Overrun";
    case BackendErrorKind::NoRealtime: return "NoRealtime";
    case BackendErrorKind::Unclassified: return "Unclassified";
  }
  return "?";
}

}  // namespace vumo::recorder
