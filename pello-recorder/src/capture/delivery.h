// The delivery thread: the one consumer of the capture ring.
//
// It drains the ring for the whole life of the stream (every 10 ms while a
// recording runs, every `idle_wait` otherwise), throws the audio away while
// no recording runs, and during a recording resamples it to the output
// rate, cuts chunks of `frames_per_chunk` frames and hands them to the
// recording's sink. It serves the start, stop and shutdown commands, counts
// dropped frames, overruns and exact digital silence, and answers every stop
// with the sink and the recording's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/sync/channel.h"
#include "pello-recorder/src/capture/capture_shared.h"
#include "pello-recorder/src/capture/engine_types.h"
#include "pello-recorder/src/capture/resampler.h"
#include "pello-recorder/src/capture/ring.h"

namespace vumo::recorder {

inline constexpr std::string_view kDeliveryLogTarget = "pello_recorder::capture::delivery";

struct DeliveryConfig {
  // Dropped when the thread ends; the recorder's close waits for that.
  Sender<bool> exit;
  Receiver<EngineCommand> commands;
  std::shared_ptr<CaptureShared> shared;
  ChunkResampler pipeline;
  std::chrono::nanoseconds stop_wait_bound{std::chrono::seconds(2)};
  // The longest wait for a command while no recording runs and the ring is
  // empty (RecorderTimings::idle_delivery_wait).
  std::chrono::nanoseconds idle_wait{std::chrono::milliseconds(100)};
  RingConsumer ring;
  std::uint32_t ring_width = 1;  // samples per ring frame
  std::uint32_t device_rate = 0;
  std::uint32_t output_rate = 0;
};

// The thread body; returns after Shutdown or when every command sender is
// gone.
void run_delivery_thread(DeliveryConfig config);

}  // namespace vumo::recorder
