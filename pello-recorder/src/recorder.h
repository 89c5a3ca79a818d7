// The capture engine's handle: one open input stream on one device.
//
//   auto recorder = Recorder::open({.sample_rate = 16000, .frames_per_chunk = 256});
//   if (!recorder) ... recorder.error().message() ...
//   (*recorder)->start(std::make_unique<MySink>(...));   // chunks flow to the sink
//   auto reply = (*recorder)->stop();                    // the sink comes back
//   (*recorder)->close();                                // also done on destruction
//
// `open` starts the stream's two threads, "pello-recorder-device" (opens,
// owns and supervises the stream, see device_thread.h) and
// "pello-recorder-delivery" (resamples and cuts chunks for the sink, see
// delivery.h), and waits for the device to open. A stream keeps its first
// failure: every later start or stop reports it, and the caller replaces the
// recorder (`has_failed`).
//
// Threads: any thread may call the handle; its own locks serialise start,
// stop and close. `open` blocks for at most `open_timeout`, `stop` for at
// most `stop_timeout`, `close` for at most `close_timeout` plus
// `delivery_join_timeout`; a partner thread that does not answer in time is
// detached, never waited for. A sink must not call `stop` (refused with
// StopFromSink); a `close` from inside the sink does not wait for the
// delivery thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/sync/channel.h"
#include "base/sync/clock.h"
#include "base/sync/suspend_clock.h"
#include "pello-recorder/src/backend/audio_backend.h"
#include "pello-recorder/src/capture/capture_shared.h"
#include "pello-recorder/src/capture/engine_types.h"
#include "pello-recorder/src/capture/recorder_config.h"
#include "pello-recorder/src/recorder_error.h"

namespace vumo::recorder {

// What the engine runs on; the defaults are the application's.
struct RecorderEnvironment {
  std::shared_ptr<AudioBackend> backend;  // null: the process-wide backend
  RecorderTimings timings;
  Clock* clock = &SystemClock::instance();
  SuspendClock* suspend_clock = &SystemSuspendClock::instance();
};

// The stream as it was opened.
struct StreamDescription {
  InputDevice device;
  std::uint32_t device_rate = 0;
  std::uint16_t device_channels = 0;
  std::uint32_t output_rate = 0;
  std::uint16_t output_channels = 0;
  std::uint64_t frames_per_chunk = 0;
};

// A refused start: the reason and the sink handed back.
struct StartRefused {
  RecorderError error;
  SinkPtr sink;
};

class Recorder {
 public:
  static std::expected<std::unique_ptr<Recorder>, RecorderError> open(RecorderConfig config,
                                                                      RecorderEnvironment environment = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts a recording with `sink`. Refused (sink handed back) while a
  // recording runs or stops (AlreadyRecording), after a failure of the stream
  // (that failure), or when the backend reports denied permission up front.
  std::expected<void, StartRefused> start(SinkPtr sink);
  // Ends the recording and hands the sink back with the outcome.
  std::expected<StopReply, RecorderError> stop();
  // Releases the stream and ends the threads; a second call succeeds at once.
  std::expected<void, RecorderError> close();

  bool has_failed() const { return failed_->load(std::memory_order_acquire); }
  void mark_failed() { failed_->store(true, std::memory_order_release); }
  const StreamDescription& description() const { return description_; }

 private:
  enum class State { Idle, Recording, Stopping };
  struct Closable {
    Receiver<bool> device_exit;
    Receiver<bool> delivery_exit;
    Sender<DeviceEvent> device_events;
    std::jthread device_thread;
    std::jthread delivery_thread;
  };
  Recorder() = default;

  std::optional<Sender<EngineCommand>> engine_;
  StreamDescription description_;
  RecorderTimings timings_;
  std::shared_ptr<CaptureShared> shared_;
  std::shared_ptr<AudioBackend> backend_;
  SuspendClock* suspend_clock_ = nullptr;
  std::thread::id delivery_thread_id_;
  std::mutex closable_mutex_;
  std::optional<Closable> closable_;
  bool airpods_mode_ = false;
  std::mutex state_mutex_;
  State state_ = State::Idle;
  std::shared_ptr<std::atomic<bool>> failed_;
};

}  // namespace vumo::recorder
