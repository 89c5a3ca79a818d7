/*
 * Builds the text, log name and log level of a capture failure from its kind and optional context.
 * The lookups are plain switches over the kind, and `message()` joins their results with the
 * device, the elapsed time and the detail held in the error's heap record. The builder calls
 * change that one record in place and hand the same object on, so a chain has to end in a move
 * into a value. A moved-from error no longer has a record, and the accessors dereference it
 * unchecked, so it may only be assigned to or destroyed.
 */
#include "pello-recorder/src/recorder_error.h"

#include <fmt/core.h>

namespace vumo::recorder {
namespace {

// The text written after the device prefix; empty for the kinds that always
// use their long text.
std::string_view short_text(RecorderErrorKind kind) {
  // There is no default case, so a compiler with switch warnings on can point out an enumerator
  // that was added without a text here.
  switch (kind) {
    case RecorderErrorKind::DeviceUnavailable: return "is not available";
    case RecorderErrorKind::DeviceBusy: return "is in use by another application";
    case RecorderErrorKind::PermissionDenied: return "access was denied";
    case RecorderErrorKind::UnsupportedFormat: return "cannot deliver the requested format";
    case RecorderErrorKind::InvalidChannel: return "has no such channel";
    case RecorderErrorKind::OpenTimedOut: return "did not finish opening in time";
    case RecorderErrorKind::NoAudio: return "never delivered audio";
    case RecorderErrorKind::DeviceLost: return "disconnected";
    case RecorderErrorKind::StreamInvalidated: return "stream was invalidated";
    case RecorderErrorKind::Stalled: return "stopped delivering audio";
    case RecorderErrorKind::Backend: return "reported an error";
    case RecorderErrorKind::CloseTimedOut: return "did not finish closing in time";
    case RecorderErrorKind::SinkStalled:
    case RecorderErrorKind::Processing:
    case RecorderErrorKind::AlreadyRecording:
    case RecorderErrorKind::NotRecording:
    // Empty is a signal, not a text: `message()` then uses the long text and leaves the device
    // out, even when one is attached.
    case RecorderErrorKind::StopFromSink: return {};
  }
  // Reached only by a value outside the enumerators. Being empty, it sends `message()` on to the
  // long text, which answers "?".
  return {};
}

}  // namespace

std::string_view kind_name(RecorderErrorKind kind) {
  switch (kind) {
    case RecorderErrorKind::DeviceUnavailable: return "DeviceUnavailable";
    case RecorderErrorKind::DeviceBusy: return "DeviceBusy";
    case RecorderErrorKind::PermissionDenied: return "PermissionDenied";
    case RecorderErrorKind::UnsupportedFormat: return "UnsupportedFormat";
    case RecorderErrorKind::InvalidChannel: return "InvalidChannel";
    case RecorderErrorKind::OpenTimedOut: return "OpenTimedOut";
    case RecorderErrorKind::NoAudio: return "NoAudio";
    case RecorderErrorKind::DeviceLost: return "DeviceLost";
    case RecorderErrorKind::StreamInvalidated: return "StreamInvalidated";
    case RecorderErrorKind::Stalled: return "Stalled";
    case RecorderErrorKind::SinkStalled: return "SinkStalled";
    case RecorderErrorKind::Backend: return "Backend";
    case RecorderErrorKind::Processing: return "Processing";
    case RecorderErrorKind::AlreadyRecording: return "AlreadyRecording";
    case RecorderErrorKind::NotRecording: return "NotRecording";
    case RecorderErrorKind::StopFromSink: return "StopFromSink";
    case RecorderErrorKind::CloseTimedOut: return "CloseTimedOut";
  }
  // Only a value cast from a number outside the enum gets here, so a log line still has something
  // to print.
  return "?";
}

std::string_view long_text(RecorderErrorKind kind) {
  switch (kind) {
    case RecorderErrorKind::DeviceUnavailable: return "no input device is available";
    case RecorderErrorKind::DeviceBusy: return "the input device is in use by another application";
    case RecorderErrorKind::PermissionDenied: return "microphone access was denied";
    case RecorderErrorKind::UnsupportedFormat: return "the requested format is not supported";
    case RecorderErrorKind::InvalidChannel: return "the requested channel does not exist";
    case RecorderErrorKind::OpenTimedOut: return "the input device did not finish opening in time";
    case RecorderErrorKind::NoAudio: return "the input device never delivered audio";
    case RecorderErrorKind::DeviceLost: return "the input device disconnected";
    case RecorderErrorKind::StreamInvalidated: return "the input stream was invalidated";
    case RecorderErrorKind::Stalled: return "the input device stopped delivering audio";
    case RecorderErrorKind::SinkStalled: return "the sink stopped returning";
    case RecorderErrorKind::Backend: return "the audio backend reported an error";
    case RecorderErrorKind::Processing: return "audio processing failed (a bug in pello-recorder)";
    case RecorderErrorKind::AlreadyRecording: return "a recording is already active";
    case RecorderErrorKind::NotRecording: return "there is no recording to stop";
    case RecorderErrorKind::StopFromSink: return "stop cannot be called from inside the sink";
    case RecorderErrorKind::CloseTimedOut: return "the input device did not finish closing in time";
  }
  // `message()` streams this result straight into the user's text, so an unlisted value shows as
  // "?" rather than as nothing.
  return "?";
}

log::Level log_level(RecorderErrorKind kind) {
  switch (kind) {
    case RecorderErrorKind::PermissionDenied:
    case RecorderErrorKind::NoAudio:
    case RecorderErrorKind::DeviceLost:
    case RecorderErrorKind::StreamInvalidated:
    case RecorderErrorKind::Stalled:
    case RecorderErrorKind::Backend: return log::Level::Warn;
    // Unlike the text switches this one has a default, so a newly added kind is logged as an
    // error, without a compiler warning, until it is listed above.
    default: return log::Level::Error;
  }
}

// The three empty braces leave device, elapsed time and detail unset. The record is allocated even
// for a bare kind, which is why the accessors need no null check.
RecorderError::RecorderError(RecorderErrorKind kind) : inner_(std::make_unique<Inner>(Inner{kind, {}, {}, {}})) {}
RecorderError::~RecorderError() = default;

// Allocates a second record and then assigns the whole struct, so the strings are copied and later
// changes to one error do not show in the other. The source must not be moved-from.
RecorderError RecorderError::clone() const {
  RecorderError copy(inner_->kind);
  *copy.inner_ = *inner_;
  return copy;
}

// Callable only on an rvalue, and returns a reference to that same object. Binding the result of a
// chain on a temporary to a reference would dangle; initialise a `RecorderError` from it instead.
// Passing nullopt clears the device.
RecorderError&& RecorderError::with_device(std::optional<InputDevice> device) && {
  inner_->device = std::move(device);
  return std::move(*this);
}
RecorderError&& RecorderError::with_elapsed(std::optional<std::chrono::nanoseconds> elapsed) && {
  inner_->elapsed = elapsed;
  return std::move(*this);
}
// Takes a plain string, so an empty one still counts as a detail and makes `message()` end in ":
// ".
RecorderError&& RecorderError::with_detail(std::string detail) && {
  inner_->detail = std::move(detail);
  return std::move(*this);
}

std::string RecorderError::message() const {
  std::string out;
  std::string_view short_form = short_text(inner_->kind);
  // Both conditions are needed. Stalled with a device gives "USB Mic (PulseAudio) stopped
  // delivering audio", while SinkStalled with the same device gives "the sink stopped returning".
  if (inner_->device && !short_form.empty()) {
    out = fmt::format("{} ({}) {}", inner_->device->name, inner_->device->backend, short_form);
  } else {
    out = long_text(inner_->kind);
  }
  if (inner_->elapsed) {
    // Converting before dividing keeps the fraction: 2'449'999'999 ns becomes 2.449999999, printed
    // as "2.4". A stored zero is still a known time and prints as "0.0 s".
    double seconds = static_cast<double>(inner_->elapsed->count()) / 1e9;
    out += fmt::format(" {:.1f} s into the stream", seconds);
  }
  if (inner_->detail) {
    out += ": ";
    out += *inner_->detail;
  }
  return out;
}

// Takes the error by value, so the caller moves it in and gets it back. It does not look for an
// earlier hint: a second call would put the hint in front twice.
RecorderError attach_permission_hint(RecorderError error) {
  if (!error.detail()) {
    error.set_detail(std::string(kPermissionHint));
  } else {
    // The new string is complete before `set_detail` replaces the old one, so reading the old
    // detail through the reference is valid here.
    error.set_detail(fmt::format("{}: {}", kPermissionHint, *error.detail()));
  }
  return error;
}

}  // namespace vumo::recorder
