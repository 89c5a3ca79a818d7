// The capture engine's only door to the audio platform.
//
// One `AudioBackend` serves the whole process (the PulseAudio host in the
// application, a scripted fake in tests). Opening a device takes two steps:
//
//   auto pending = backend.open(device_id);            // resolve, read format
//   StreamFormat f = (*pending)->format();
//   auto active = std::move(**pending).start(on_data, on_error);
//   // ... capture runs until `active` is destroyed
//
// Threads and ownership:
// - `devices` may be called from any thread; `open` and `start` are called on
//   the recorder's device thread, `start` only after `open` returned.
// - From the moment `start` has built the stream, the data callback and the
//   error callback run on the host's capture thread (possibly before `start`
//   returns). Both belong to the stream from `start` on: they are destroyed
//   with it, or inside `start` when it fails. A failed start leaves no stream,
//   no callback and no capture thread behind.
// - The data callback must not block or allocate; it is called once per
//   capture packet with the packet's interleaved samples. Holes and silent
//   packets from the platform arrive as zeros, never as undefined memory.
// - The error callback gets every failure of the running stream and every
//   over/underrun report; it must not block.
// - Destroying an `ActiveStream` (on any thread but the capture thread) stops
//   the capture thread and joins it, then releases the platform stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::recorder {

// The sample types a stream can deliver, in their fixed tag order. `U24` and
// `I24` are 24-bit values in 32-bit words.
enum class SampleFormat : std::uint8_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U24 = 4,
  I24 = 5,
  U32 = 6,
  I32 = 7,
  U64 = 8,
  I64 = 9,
  F32 = 10,
  F64 = 11,
};

// Display name of a sample type ("I16", "F32", ...).
std::string_view sample_format_name(SampleFormat format);
// Bytes of one stored sample (4 for the 24-bit types).
std::size_t sample_format_bytes(SampleFormat format);

// One capture packet: `samples` interleaved samples of the tagged type
// starting at `data` (whole frames of the stream's channel count, except
// that a misbehaving host may send a trailing partial frame).
struct SampleBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;
};

// What an opened device will deliver.
struct StreamFormat {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;

  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// One input device as the engine lists and opens it.
struct InputDevice {
  std::string id;          // what `open` accepts, compared byte for byte
  std::string name;        // the user-visible name
  std::uint32_t occurrence = 0;  // earlier devices of the listing with the same name
  std::string backend;     // the backend's display name, e.g. "PulseAudio"
  bool is_default = false;
  bool id_is_stable = false;  // false when the id was made from name and occurrence
  std::optional<std::uint16_t> channels = std::nullopt;
  bool is_monitor = false;    // a capture of an output (loopback)

  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// The class of an audio-platform failure.
enum class BackendErrorKind : std::uint8_t {
  NoDevice = 0,      // the device is not available
  Busy = 1,          // the device is in use
  AccessDenied = 2,  // the system denied access
  BadConfig = 3,     // the stream configuration is not supported
  Invalidated = 4,   // the stream or its endpoint is no longer valid
  Rerouted = 5,      // the audio route changed
  Overrun = 6,       // a buffer over- or underrun was reported
  NoRealtime = 7,    // real-time scheduling of the audio thread was refused
  Unclassified = 8,
};

// Name of a class ("NoDevice", ...), for logs and test output.
std::string_view backend_error_kind_name(BackendErrorKind kind);

// An audio-platform failure on its way into the engine.
struct BackendError {
  std::string message;
  BackendErrorKind kind = BackendErrorKind::Unclassified;

  friend bool operator==(const BackendError&, const BackendError&) = default;
};

// The system's answer about microphone access.
enum class MicrophonePermission : std::uint8_t { Allowed, Denied, Unknown };

// Called on the capture thread once per capture packet.
using DataCallback = std::move_only_function<void(const SampleBuffer&)>;
// Called on the capture thread for each stream failure or over/underrun.
using ErrorCallback = std::move_only_function<void(BackendError)>;

// How soon a running stream hands its audio over.
enum class CapturePace : std::uint8_t {
  // A recording runs: small packets, each soon after its audio was captured.
  Prompt,
  // No recording runs and the audio is thrown away: large packets, so that
  // an open microphone wakes the program rarely.
  Relaxed,
};

// A started stream; capture runs until it is destroyed.
class ActiveStream {
 public:
  virtual ~ActiveStream() = default;
  // Told when a recording starts (true) and stops (false).
  virtual void set_recording_active(bool active) = 0;
  // Told when recordings start (Prompt) and end (Relaxed); a started stream
  // runs at Prompt. No audio may be lost on a change. A stream that cannot
  // change its pace ignores it.
  virtual void set_pace(CapturePace) {}
  // Polled by the device thread; an error counts as a stream failure.
  virtual std::expected<void, BackendError> check() = 0;
};

// A resolved device with its format, not yet capturing.
class PendingStream {
 public:
  virtual ~PendingStream() = default;
  // The device; its `channels` equals `format().channels`.
  virtual const InputDevice& identity() const = 0;
  virtual StreamFormat format() const = 0;
  // Builds and starts the stream with the two callbacks. Consumes the pending
  // stream: whatever the result, the caller only destroys it afterwards.
  virtual std::expected<std::unique_ptr<ActiveStream>, BackendError> start(DataCallback on_data,
                                                                          ErrorCallback on_error) && = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // The input devices, in the platform's order, with their channel counts
  // where they can be read.
  virtual std::expected<std::vector<InputDevice>, BackendError> devices() = 0;
  // Resolves `device_id` (absent: the system default input) and reads its
  // format.
  virtual std::expected<std::unique_ptr<PendingStream>, BackendError> open(
      const std::optional<std::string>& device_id) = 0;
  // The system's microphone consent.
  virtual MicrophonePermission microphone_permission() = 0;
  // True when a denied permission shows right after `open` (the open step
  // then asks); false when it shows as a lost device while streaming.
  virtual bool checks_permission_after_open() const = 0;
};

}  // namespace vumo::recorder
