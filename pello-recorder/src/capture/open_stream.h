// The open step: turns a recorder configuration into a running capture
// stream.
//
// Runs once per recorder open, on the recorder's device thread. It opens the
// device through the backend, checks what the device delivers against the
// configuration, decides the output layout, rate and chunk length, builds the
// delivery pipeline (`ChunkResampler`), creates the capture ring and the two
// stream callbacks, and starts the stream. Every allocation of the capture
// path happens here, before the stream starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "pello-recorder/src/backend/audio_backend.h"
#include "pello-recorder/src/capture/capture_shared.h"
#include "pello-recorder/src/capture/recorder_config.h"
#include "pello-recorder/src/capture/resampler.h"
#include "pello-recorder/src/capture/ring.h"
#include "pello-recorder/src/recorder_error.h"

namespace vumo::recorder {

// What the open step hands back: the device thread keeps `stream`, the
// delivery thread gets the rest.
struct OpenedStream {
  std::unique_ptr<ActiveStream> stream;
  InputDevice device;
  std::uint32_t device_rate = 0;
  std::uint16_t device_channels = 0;
  std::uint32_t output_rate = 0;
  std::uint16_t output_channels = 0;
  std::uint64_t frames_per_chunk = 0;
  ChunkResampler pipeline;
  std::chrono::nanoseconds stop_callback_bound{0};
  RingConsumer ring;
};

// Opens, checks and starts the stream. `events` is the sending end of the
// device event channel for the error callback; `stop_callback_bound` is
// passed through for the delivery thread's stop handshake.
std::expected<OpenedStream, RecorderError> open_capture_stream(AudioBackend& backend, const RecorderConfig& config,
                                                               const std::shared_ptr<CaptureShared>& shared,
                                                               Sender<DeviceEvent> events,
                                                               std::chrono::nanoseconds stop_callback_bound);

}  // namespace vumo::recorder
