// Capture streams of the PulseAudio host.
//
// `HostInputStream::build` connects a record stream to a device on a
// connection of its own, whose event thread "audio_pulse_in" is the capture
// thread: it reads every fragment the server sends and hands it, without a
// copy (24-bit samples excepted), to the data callback. The stream is built
// paused; `play` starts it. Failures while capturing reach the error
// callback, at most one that ends the stream:
//   - the source went away (unplugged, unloaded): DeviceNotAvailable;
//   - the server failed, was killed or ended the stream: StreamInvalidated.
// Reports that leave the stream running: Xrun on an overflow or a gap in the
// data (skipped when the error callback is busy), and the default-device
// watcher's reports for streams on a default device. A gap (a hole in the
// record stream) still reaches the data callback, as that much silence, so
// a recording never loses time.
//
// Threads: build, play, pause and the destructor run on any thread but the
// capture thread (destroying the stream from inside a callback is not
// supported). The data callback runs on the capture thread without a lock of
// ours; the error callback runs there behind a mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio_input_host/src/host/pulse/device.h"
#include "audio_input_host/src/host/pulse/pulse_error.h"
#include "audio_input_host/src/host/pulse/pulse_limits.h"

namespace vumo::audio_host {

struct HostStreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // A buffer of this many frames, or the server's default when nullopt.
  std::optional<std::uint32_t> fixed_frames;
  // How much audio the server hands over at a time (see `set_fragment`).
  std::chrono::milliseconds fragment{20};
};

// An instant on the monotonic time line.
struct StreamInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

struct CaptureTimestamp {
  StreamInstant callback;  // when the packet was handed over
  StreamInstant capture;   // when its first frame was recorded (estimated)
};

// One packet: interleaved frames; `samples` counts samples, not frames. The
// pointer is valid only during the call. I24 samples are 32-bit signed
// integers holding the 24-bit value (sign kept).
struct CapturedData {
  const void* data = nullptr;
  std::size_t samples = 0;
  HostSampleFormat format = HostSampleFormat::F32;
};

using DataCallback = std::function<void(const CapturedData&, const CaptureTimestamp&)>;
using ErrorCallback = std::function<void(AudioHostError)>;

// The formats a stream can be built with: U8, I16, I24, I32 and F32 (the
// server has no 64-bit formats).
bool can_capture(HostSampleFormat format);

// How the capture thread turns the fragments the server hands over into
// packets of whole frames: data as it is (24-bit samples sign-extended into
// 32-bit words), and a hole as that many bytes of silence (zeros; 128 for
// U8), so the recording keeps its length. After `reserve` no call
// allocates.
class FragmentReader {
 public:
  FragmentReader(HostSampleFormat format, std::uint16_t channels);
  // Room for fragments of up to `bytes` each.
  void reserve(std::size_t bytes);
  // Hands the fragment (`bytes` null: a hole of `length` bytes) to
  // `deliver`, in one packet or, for a hole longer than the reserved room,
  // in several.
  void read(const void* bytes, std::size_t length, const std::function<void(const CapturedData&)>& deliver);

 private:
  HostSampleFormat format_;
  std::size_t sample_bytes_;
  std::size_t frame_bytes_;
  std::vector<std::int32_t> widened_;     // 24-bit samples as 32-bit words
  std::vector<unsigned char> silence_;    // one hole's worth (or a piece of it)
};

class HostInputStream {
 public:
  struct Impl;

  // Fails with InvalidInput for 0 channels, a 0 Hz rate or a 0-frame buffer
  // (checked in that order), UnsupportedConfig for a format the server
  // cannot deliver, and the server's errors with the context "Failed to
  // build audio client" (no connection) or "Failed to initialize audio
  // client" (the stream was refused, or not ready within `limits.reply`).
  static std::expected<std::unique_ptr<HostInputStream>, AudioHostError> build(
      const HostDevice& device, const HostStreamConfig& config, HostSampleFormat format, DataCallback data,
      ErrorCallback error, PulseLimits limits = {});
  ~HostInputStream();
  HostInputStream(const HostInputStream&) = delete;
  HostInputStream& operator=(const HostInputStream&) = delete;

  // Starts (resumes) capture; returns before the server has acted.
  // StreamInvalidated "Stream command channel closed" once the stream ended.
  std::expected<void, AudioHostError> play();
  // Pauses capture.
  std::expected<void, AudioHostError> pause();
  // From now on the server hands the audio over in fragments of about
  // `fragment` (at least one frame, at most the buffer): each fragment is
  // one wake-up of the capture thread, and its audio arrives up to that
  // much later. No audio is lost on the change. Returns before the server
  // has acted; a change the server refuses leaves the fragments as they
  // were. StreamInvalidated "Stream command channel closed" once the stream
  // ended.
  std::expected<void, AudioHostError> set_fragment(std::chrono::milliseconds fragment);

 private:
  explicit HostInputStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::audio_host
