// The device thread: opens the stream, owns it, supervises it with a
// watchdog and releases it.
//
// It runs the open step, hands the result to the opener through the open
// handshake, and then serves the device events: stream errors become latched
// failures, recording changes and the capture pace reach the stream, Close
// ends the thread. Every `watchdog_tick` (every `idle_watchdog_tick` while no
// recording runs) it checks the stream: no first callback within
// `no_audio_bound` (NoAudio), callbacks that stop during a recording for
// `stall_bound` (Stalled), a system sleep during a recording (Stalled), and a
// delivery thread that makes no progress for `sink_stall_bound`
// (SinkStalled). After the first failure it releases the stream and hands
// the failure to the failure handler on a notification thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/sync/channel.h"
#include "base/sync/suspend_clock.h"
#include "pello-recorder/src/backend/audio_backend.h"
#include "pello-recorder/src/capture/capture_shared.h"
#include "pello-recorder/src/capture/engine_types.h"
#include "pello-recorder/src/capture/open_stream.h"
#include "pello-recorder/src/capture/recorder_config.h"

namespace vumo::recorder {

inline constexpr std::string_view kWatchdogLogTarget = "pello_recorder::capture::watchdog";

// Who owns a stream whose open finished: the opener (Sent) or, when the
// opener gave up waiting (Abandoned), the device thread, which releases it.
// Both sides decide under the lock.
struct OpenHandshake {
  enum class State { Pending, Sent, Abandoned };
  std::mutex mutex;
  State state = State::Pending;
};

// The open step's result as the opener receives it: everything but the
// stream, which stays with the device thread.
using OpenResult = std::expected<OpenedStream, RecorderError>;

struct DeviceThreadInputs {
  RecorderConfig config;
  Sender<bool> exit;  // dropped when the thread ends
  Sender<DeviceEvent> events;
  Sender<OpenResult> open_result;
  Receiver<DeviceEvent> event_receiver;
  RecorderTimings timings;
  std::shared_ptr<AudioBackend> backend;
  std::shared_ptr<CaptureShared> shared;
  std::shared_ptr<OpenHandshake> handshake;
  std::optional<FailureHandler> failure_handler;
  SuspendClock* suspend_clock = &SystemSuspendClock::instance();
};

void run_device_thread(DeviceThreadInputs inputs);

// The moment `now` on the line that also counts suspended time.
std::chrono::nanoseconds since_origin(Clock::time_point now, const SuspendClock& suspend);

}  // namespace vumo::recorder
