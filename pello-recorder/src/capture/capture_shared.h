// The state that one recorder's threads and stream callbacks share, and the
// failure latch.
//
// Threads of one recorder: the device thread (opens and supervises the
// stream, the one receiver of the device event channel), the delivery thread
// (drains the capture ring into the sink), the audio host's capture thread
// (runs the data and error callbacks) and the application threads that start,
// stop and close recordings. They all hold a `std::shared_ptr<CaptureShared>`.
//
// The failure latch: the first failure reported with `fail` wins; every later
// reporter gets a copy of that first failure, so all threads act on the same
// one. Latching sends `FailureLatched` once; the device thread then releases
// the stream and runs the user's failure handler on a notification thread of
// its own (`handle_latched_failure`).
#pragma once

#include <atomic>
#include <exception>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "base/sync/channel.h"
#include "base/sync/clock.h"
#include "base/sync/once_cell.h"
#include "pello-recorder/src/backend/audio_backend.h"
#include "pello-recorder/src/recorder_error.h"

namespace vumo::recorder {

inline constexpr std::string_view kEngineLogTarget = "pello_recorder::capture::engine";

// Messages of the device event channel (many senders, the device thread
// receives).
struct StreamErrorEvent {
  BackendError error;
};
struct FailureLatchedEvent {};
struct CloseEvent {};
struct RecordingChangedEvent {
  bool active = false;
};
// A recording started (Prompt) or ended (Relaxed).
struct PaceEvent {
  CapturePace pace = CapturePace::Prompt;
};
using DeviceEvent = std::variant<StreamErrorEvent, FailureLatchedEvent, CloseEvent, RecordingChangedEvent, PaceEvent>;

// The watchdog's last check: the monotonic instant, and the same moment on
// a line that also counts the time the system was suspended (the monotonic
// clock's epoch plus the suspended total), so that a gap between two checks
// shows a system sleep as well as a stopped process.
struct WatchdogCheck {
  Clock::time_point at;
  std::chrono::nanoseconds since_origin{0};
};

class CaptureShared {
 public:
  // `events` is the sending end of the device event channel; `clock` stamps
  // errors with the time into the stream.
  explicit CaptureShared(Sender<DeviceEvent> events, Clock& clock = SystemClock::instance());

  Sender<DeviceEvent> events;

  std::atomic<std::uint64_t> dropped_frames{0};   // data callback adds, delivery takes
  std::atomic<std::uint64_t> audio_callbacks{0};  // data callbacks with at least one frame
  std::atomic<std::uint64_t> delivery_passes{0};  // delivery thread, once per drain step
  std::atomic<std::uint64_t> xruns{0};            // error callback, after the first audio
  std::atomic<bool> pause_requested{false};       // delivery thread while stopping
  std::atomic<bool> pause_acknowledged{false};    // set by the data callback only

  // Latches `error` when nothing is latched yet (and sends FailureLatched);
  // returns a copy of the latched failure, the first one ever reported.
  RecorderError fail(RecorderError error);
  // A copy of the latched failure, if any.
  std::optional<RecorderError> latched_failure() const;

  // A new error of `kind` carrying this stream's device and time into the
  // stream, when they are known.
  RecorderError error(RecorderErrorKind kind) const;

  // Offered once each by the open step; a second offer is ignored.
  bool offer_device(InputDevice device) { return device_.set(std::move(device)); }
  bool offer_stream_started(Clock::time_point at) { return stream_started_.set(at); }
  const InputDevice* device() const { return device_.get(); }

  // The start instant of the running recording, empty when none runs.
  std::optional<Clock::time_point> recording_started_at() const;
  void set_recording_started(std::optional<Clock::time_point> at);

  WatchdogCheck last_check() const;
  // Stores `check` and returns the one it replaces, under one lock.
  WatchdogCheck exchange_last_check(WatchdogCheck check);

  Clock& clock() const { return clock_; }

 private:
  Clock& clock_;
  OnceCell<RecorderError> failure_;
  OnceCell<InputDevice> device_;
  OnceCell<Clock::time_point> stream_started_;
  mutable std::mutex recording_mutex_;
  std::optional<Clock::time_point> recording_started_;
  mutable std::mutex check_mutex_;
  WatchdogCheck last_check_;
};

// Called at most once, on the notification thread, with the latched failure.
using FailureHandler = std::move_only_function<void(RecorderError)>;

// Takes the stream out of `slot` and destroys it (which stops the host's
// capture thread), logging how long that took. An empty slot does nothing.
void release_stream(std::unique_ptr<ActiveStream>& slot, Clock& clock = SystemClock::instance());

// Runs `handler` with `failure` on a new detached thread. An exception from
// the handler is caught and logged; when no thread can be started the handler
// does not run and the reason is logged.
void spawn_failure_notifier(FailureHandler handler, RecorderError failure);

// What the device thread does at every wake-up: when a failure is latched
// and the stream is still held, log it at its kind's level, release the
// stream and hand a copy to `handler` (taken out, so it runs once). Returns
// whether it handled a failure.
bool handle_latched_failure(const CaptureShared& shared, std::unique_ptr<ActiveStream>& stream,
                            std::optional<FailureHandler>& handler);

// Runs `body`, containing what escapes it: an exception is handed to
// `contain` as its message ("non-string panic payload" when it carries
// none). Returns whether `body` ran to its end. The engine's threads run
// every step that calls out (the platform, the sink, the clock) this way, so
// that a fault becomes a failure of the stream, never the end of the process.
template <class Body, class Contain>
bool run_contained(Body&& body, Contain&& contain) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    contain(std::string_view(e.what()));
  } catch (...) {
    contain(std::string_view("non-string panic payload"));
  }
  return false;
}

// A duration written compactly with its unit ("2.5ms", "1.2s", "840ns").
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace vumo::recorder
