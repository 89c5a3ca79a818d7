// The two stream callbacks: the data callback that converts each capture
// packet to f32 and writes whole frames into the capture ring, and the error
// callback that counts over/underruns and forwards real failures to the
// device thread.
//
// Both run on the audio host's capture thread. The data callback takes no
// lock, allocates nothing and makes no system call.
#pragma once

#include <cstdint>
#include <memory>

#include "pello-recorder/src/backend/audio_backend.h"
#include "pello-recorder/src/capture/capture_shared.h"
#include "pello-recorder/src/capture/recorder_config.h"
#include "pello-recorder/src/capture/ring.h"

namespace vumo::recorder {

// One captured sample as f32 (no clipping): unsigned types are re-centred,
// integers scaled by exact powers of two, F64 rounded to nearest.
float sample_to_f32(SampleFormat format, const void* samples, std::size_t index);

// The data callback's state. Call operator: one capture packet.
class TransportWriter {
 public:
  TransportWriter(ChannelSelection selection, RingProducer producer, std::shared_ptr<CaptureShared> shared,
                  std::uint16_t device_channels);
  TransportWriter(TransportWriter&&) = default;

  // Converts the packet's whole frames (a trailing partial frame is
  // ignored), keeps or mixes the channels as selected, writes as many
  // frames as fit and counts the rest in `dropped_frames`. Takes part in the
  // stop handshake: the packet in which `pause_requested` is first seen is
  // still written and then acknowledged; later packets are discarded.
  void operator()(const SampleBuffer& buffer);

 private:
  ChannelSelection selection_;
  RingProducer producer_;
  std::shared_ptr<CaptureShared> shared_;
  std::uint16_t device_channels_;
};

// The error callback's state.
class TransportErrorHandler {
 public:
  TransportErrorHandler(Sender<DeviceEvent> events, std::shared_ptr<CaptureShared> shared)
      : events_(std::move(events)), shared_(std::move(shared)) {}

  // Overrun: counted in `xruns` once audio has flowed; NoRealtime: ignored;
  // anything else: sent to the device thread as a StreamError event.
  void operator()(BackendError error);

 private:
  Sender<DeviceEvent> events_;
  std::shared_ptr<CaptureShared> shared_;
};

}  // namespace vumo::recorder
