/*
 * Carries a stream failure from whichever thread reports it to the user's handler, and keeps the
 * small pieces of state those threads share. The first failure fills a write-once cell and wakes
 * the device thread by an event; that thread then releases the stream and starts the handler, in
 * that order. Values written once sit in such cells, while the recording start and the last check
 * can change and have a mutex each.
 */
#include "pello-recorder/src/capture/capture_shared.h"

#include <exception>
#include <system_error>

#include <fmt/core.h>

#include "base/sync/thread.h"

namespace vumo::recorder {

CaptureShared::CaptureShared(Sender<DeviceEvent> events_sender, Clock& clock)
    : events(std::move(events_sender)), clock_(clock), last_check_{clock.now(), {}} {}

RecorderError CaptureShared::fail(RecorderError error) {
  if (failure_.set(std::move(error))) {
    // The device thread may be gone; the latch still holds the failure for
    // the engine's stop to report.
    events.send(FailureLatchedEvent{});
  }
  // The cell is filled by now, by this call or an earlier one, so get() cannot be null here.
  return failure_.get()->clone();
}

std::optional<RecorderError> CaptureShared::latched_failure() const {
  const RecorderError* failure = failure_.get();
  if (!failure) return std::nullopt;
  return failure->clone();
}

RecorderError CaptureShared::error(RecorderErrorKind kind) const {
  RecorderError error(kind);
  if (const InputDevice* device = device_.get()) error = std::move(error).with_device(*device);
  if (const Clock::time_point* started = stream_started_.get()) {
    auto elapsed = clock_.now() - *started;
    // An instant before the recorded start counts as zero, so an error never carries a negative
    // time.
    if (elapsed < Clock::duration::zero()) elapsed = Clock::duration::zero();
    error = std::move(error).with_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  }
  return error;
}

std::optional<Clock::time_point> CaptureShared::recording_started_at() const {
  std::lock_guard lock(recording_mutex_);
  return recording_started_;
}

void CaptureShared::set_recording_started(std::optional<Clock::time_point> at) {
  std::lock_guard lock(recording_mutex_);
  recording_started_ = at;
}

WatchdogCheck CaptureShared::last_check() const {
  std::lock_guard lock(check_mutex_);
  return last_check_;
}

WatchdogCheck CaptureShared::exchange_last_check(WatchdogCheck check) {
  std::lock_guard lock(check_mutex_);
  return std::exchange(last_check_, check);
}

std::string format_duration(std::chrono::nanoseconds d) {
  auto ns = d.count();
  double v = static_cast<double>(ns);
  if (ns < 0) return fmt::format("{}ns", ns);
  if (ns < 1'000) return fmt::format("{}ns", ns);
  // Three significant digits in the largest unit that fits: 2'500'000 ns gives "2.5ms".
  if (ns < 1'000'000) return fmt::format("{:.3g}µs", v / 1e3);
  if (ns < 1'000'000'000) return fmt::format("{:.3g}ms", v / 1e6);
  return fmt::format("{:.3g}s", v / 1e9);
}

void release_stream(std::unique_ptr<ActiveStream>& slot, Clock& clock) {
  // The slot is empty before the destructor runs, so nothing can reach a half-destroyed stream
  // through it.
  std::unique_ptr<ActiveStream> stream = std::move(slot);
  if (!stream) return;
  auto started = clock.now();
  stream.reset();
  if (log::enabled(log::Level::Debug, kEngineLogTarget)) {
    log::debug(kEngineLogTarget, "stream released in {}",
               format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - started)));
  }
}

void spawn_failure_notifier(FailureHandler handler, RecorderError failure) {
  try {
    // The OS keeps 15 characters of a thread name; this one stays apart from
    // the recorder's other threads.
    std::jthread thread = spawn_named("pello-notify", [handler = std::move(handler),
                                                       failure = std::move(failure)]() mutable {
      log::debug(kEngineLogTarget, "thread pello-recorder-notify runs the failure handler");
      try {
        handler(std::move(failure));
      } catch (...) {
        log::error(kEngineLogTarget, "the failure handler panicked");
      }
    });
    // Without this the jthread would join at the end of the block and hold the device thread until
    // the handler returned.
    thread.detach();
  } catch (const std::system_error& e) {
    log::error(kEngineLogTarget, "cannot spawn the failure notification thread: {}", e.what());
  }
}

bool handle_latched_failure(const CaptureShared& shared, std::unique_ptr<ActiveStream>& stream,
                            std::optional<FailureHandler>& handler) {
  // The held stream doubles as the "not handled yet" mark: the latch never clears, so after the
  // release this check is what stops later wake-ups from handling the failure again.
  if (!stream) return false;
  std::optional<RecorderError> failure = shared.latched_failure();
  if (!failure) return false;
  log::write(log_level(failure->kind()), kEngineLogTarget, "recorder failed: " + failure->message());
  release_stream(stream, shared.clock());
  if (handler) {
    // Started only after the release, so the handler runs when the stream is already gone.
    FailureHandler run = std::move(*handler);
    handler.reset();
    spawn_failure_notifier(std::move(run), std::move(*failure));
  }
  return true;
}

}  // namespace vumo::recorder
