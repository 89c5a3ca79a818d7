/*
 * Opens the platform stream on a thread of its own, hands the result to the waiting opener, and
 * then watches the stream until it is closed. Errors from stream events, from the watchdog and
 * from the stream's own check all go into the shared latch. Each round ends with
 * handle_latched_failure, which releases the stream and passes the failure on. The watchdog
 * compares two counters, one of audio callbacks and one of delivery passes, with the times at
 * which they last changed.
 */
#include "pello-recorder/src/capture/device_thread.h"

#include <exception>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "base/log/log.h"
#include "pello-recorder/src/backend/error_classification.h"

namespace vumo::recorder {

// Adds the suspended time to the monotonic clock, so the difference of two results includes a
// sleep: 100 s on the clock with 30 s suspended gives 130 s.
std::chrono::nanoseconds since_origin(Clock::time_point now, const SuspendClock& suspend) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) + suspend.suspended();
}

namespace {

using std::chrono::nanoseconds;

class DeviceThread {
 public:
  explicit DeviceThread(DeviceThreadInputs in) : in_(std::move(in)), clock_(in_.shared->clock()) {}

  void run() {
    std::optional<std::expected<OpenedStream, RecorderError>> opened;
    const bool open_ran = run_contained(
        [&] {
          opened.emplace(open_capture_stream(*in_.backend, in_.config, in_.shared, std::move(in_.events),
                                             in_.timings.stop_wait_bound));
        },
        [](std::string_view message) { open_panicked(message); });
    // open_ran is tested first because `opened` is still empty when the open step threw.
    if (!open_ran || !hand_over(std::move(*opened))) return;
    run_contained([&] { supervise(); }, [&](std::string_view message) { panicked(std::string(message)); });
  }

 private:
  // The open step broke down: the thread ends without a result, which the
  // opener reports as the device thread gone during the open. Whatever the
  // step had built is released by its own unwinding.
  static void open_panicked(std::string_view message) {
    log::error(kEngineLogTarget, "the open step panicked: {}", message);
  }

  // Returns true when this thread keeps a stream to supervise.
  bool hand_over(std::expected<OpenedStream, RecorderError> opened) {
    // The state is read and changed under this mutex, and the result is sent before it is
    // released, so giving up and handing over cannot cross.
    std::unique_lock lock(in_.handshake->mutex);
    if (!opened) {
      in_.handshake->state = OpenHandshake::State::Sent;
      in_.open_result.send(std::unexpected(std::move(opened.error())));
      return false;
    }
    if (in_.handshake->state == OpenHandshake::State::Abandoned) {
      // Released first, so that a slow platform release does not hold up anyone who needs the
      // mutex.
      lock.unlock();
      log::warn(kEngineLogTarget, "the platform finished opening a stream after open timed out; releasing it");
      opened->stream.reset();
      log::debug(kEngineLogTarget, "released the late-opened stream");
      return false;
    }
    in_.handshake->state = OpenHandshake::State::Sent;
    // The stream stays with this thread; what the opener receives below no longer contains it.
    stream_ = std::move(opened->stream);
    // The watchdog's references are set before the opener can return, so
    // that nothing the opener does afterwards predates them.
    const auto now = clock_.now();
    stream_ref_ = last_callback_seen_ = last_progress_seen_ = now;
    in_.shared->exchange_last_check({now, since_origin(now, *in_.suspend_clock)});
    in_.open_result.send(std::move(*opened));
    lock.unlock();
    return true;
  }

  void supervise() {
    // The stream starts prompt; between recordings it may relax. A start
    // that comes meanwhile sends Prompt after this.
    if (stream_ && !in_.shared->recording_started_at()) stream_->set_pace(CapturePace::Relaxed);
    for (;;) {
      // Asked anew each round, so the tick follows the recording state. An event cuts the wait
      // short, and the checks below run after it too.
      const bool recording = in_.shared->recording_started_at().has_value();
      auto event = in_.event_receiver.recv_until(
          deadline_after(recording ? in_.timings.watchdog_tick : in_.timings.idle_watchdog_tick));
      // A timeout is an error here as well, but it falls through to the checks; only a channel
      // without senders ends the loop.
      if (!event && event.error() == RecvError::Disconnected) break;
      if (event) {
        if (auto* error = std::get_if<StreamErrorEvent>(&*event)) {
          // After a failure the stream is gone and these events are ignored, but the loop keeps
          // running until it is closed.
          if (stream_) in_.shared->fail(recorder_error_from_stream_error(*in_.backend, *in_.shared, error->error));
        } else if (auto* changed = std::get_if<RecordingChangedEvent>(&*event)) {
          if (stream_) stream_->set_recording_active(changed->active);
        } else if (auto* pace = std::get_if<PaceEvent>(&*event)) {
          if (stream_) stream_->set_pace(pace->pace);
        } else if (std::holds_alternative<CloseEvent>(*event)) {
          break;
        }
      }
      if (stream_) check();
      if (stream_ && !in_.shared->latched_failure()) {
        if (auto checked = stream_->check(); !checked) {
          in_.shared->fail(recorder_error_from_stream_error(*in_.backend, *in_.shared, checked.error()));
        }
      }
      // Called each round because other threads can latch a failure too, and the stream is owned
      // and released here.
      handle_latched_failure(*in_.shared, stream_, in_.failure_handler);
    }
    release_stream(stream_, clock_);
    // On a close without a failure the handler is dropped without being called.
    in_.failure_handler.reset();
  }

  void latch(RecorderErrorKind kind, std::string detail) {
    in_.shared->fail(in_.shared->error(kind).with_detail(std::move(detail)));
  }

  void check() {
    const RecorderTimings& t = in_.timings;
    const std::optional<Clock::time_point> recording_since = in_.shared->recording_started_at();
    const auto now = clock_.now();
    // Stores this check and returns the one before, so the gap below is the time between two
    // checks. hand_over stored the first.
    const WatchdogCheck previous = in_.shared->exchange_last_check({now, since_origin(now, *in_.suspend_clock)});
    const nanoseconds gap =
        std::max(nanoseconds::zero(), since_origin(now, *in_.suspend_clock) - previous.since_origin);
    if (gap >= t.stall_bound) {
      // A gap counts against a recording only if it was already running at the previous check.
      // With that check at 10 s, a recording begun at 8 s has lost audio, while one begun at 12 s
      // goes the idle way.
      if (recording_since && *recording_since <= previous.at) {
        latch(RecorderErrorKind::Stalled,
              fmt::format("the process was suspended for {} s during a recording (system sleep?), so the audio "
                          "has a gap (bound {} s)",
                          seconds_text(gap), seconds_text(t.stall_bound)));
        bookkeeping(now);
        return;
      }
      log::info(kWatchdogLogTarget, "the process was suspended for {} s while idle (system sleep?)",
                seconds_text(gap));
      // Only what the monotonic clock saw of the gap counts against the
      // bounds; a system sleep stops that clock by itself.
      const auto seen = std::max(Clock::duration::zero(), now - previous.at);
      // Moving the three references by the same amount keeps their ages. If the clock ran on for
      // 20 s, a callback that was 1 s old at the last check still counts as 1 s old.
      stream_ref_ += seen;
      last_callback_seen_ += seen;
      last_progress_seen_ += seen;
    }
    // Runs after the shift, so a counter that has changed sets its reference to now rather than to
    // a shifted time.
    const std::uint64_t count = bookkeeping(now);

    if (count == 0 && now - stream_ref_ >= t.no_audio_bound) {
      latch(RecorderErrorKind::NoAudio, fmt::format("no audio {} s after the stream started (bound {} s)",
                                                    seconds_text(now - stream_ref_), seconds_text(t.no_audio_bound)));
      return;
    }
    if (count > 0) {
      if (!recording_since) {
        // Noted once per gap; bookkeeping clears the flag when callbacks resume.
        if (now - last_callback_seen_ >= t.stall_bound && !idle_gap_noted_) {
          idle_gap_noted_ = true;
          log::debug(kWatchdogLogTarget,
                     "no audio callbacks for {} s while idle (system sleep?); not a failure unless it lasts into "
                     "a recording",
                     seconds_text(now - last_callback_seen_));
        }
      } else {
        // The later of the two times, so quiet before the recording is not charged to it. With the
        // last callback at 10 s and a start at 50 s, the age at 51 s is 1 s, not 41 s.
        const auto reference = std::max(*recording_since, last_callback_seen_);
        if (now - reference >= t.stall_bound) {
          latch(RecorderErrorKind::Stalled,
                fmt::format("no audio callback for {} s during a recording, after {} callbacks (bound {} s)",
                            seconds_text(now - reference), count, seconds_text(t.stall_bound)));
          return;
        }
      }
    }
    // Applies while idle too, so the delivery thread's idle wait has to stay below this bound. A
    // sink that blocks in on_chunk also stops the counter.
    if (now - last_progress_seen_ >= t.sink_stall_bound) {
      latch(RecorderErrorKind::SinkStalled,
            fmt::format("the delivery thread made no progress for {} s (bound {} s)",
                        seconds_text(now - last_progress_seen_), seconds_text(t.sink_stall_bound)));
    }
  }

  // Notes changes of the two counters; returns the callback count.
  std::uint64_t bookkeeping(Clock::time_point now) {
    const std::uint64_t count = in_.shared->audio_callbacks.load(std::memory_order_relaxed);
    if (count != last_count_) {
      if (idle_gap_noted_) {
        // Logged before last_callback_seen_ is overwritten, or the gap would read as zero.
        log::debug(kWatchdogLogTarget, "audio callbacks resumed after {} s", seconds_text(now - last_callback_seen_));
      }
      idle_gap_noted_ = false;
      last_callback_seen_ = now;
      last_count_ = count;
    }
    const std::uint64_t progress = in_.shared->delivery_passes.load(std::memory_order_relaxed);
    if (progress != last_progress_) {
      last_progress_seen_ = now;
      last_progress_ = progress;
    }
    return count;
  }

  void panicked(std::string message) {
    // Read before fail, which fills the latch and would make this false.
    const bool first = !in_.shared->latched_failure();
    RecorderError latched = in_.shared->fail(in_.shared->error(RecorderErrorKind::Processing)
                                                 .with_detail(fmt::format("the device thread panicked: {}", message)));
    if (first || stream_) log::error(kEngineLogTarget, "recorder failed: {}", latched.message());
    // The stream is released before the handler is started, the same order as for an ordinary
    // failure.
    release_stream(stream_, clock_);
    if (in_.failure_handler) {
      // Moved out and reset, so the handler cannot be run a second time.
      FailureHandler handler = std::move(*in_.failure_handler);
      in_.failure_handler.reset();
      spawn_failure_notifier(std::move(handler), std::move(latched));
    }
  }

  DeviceThreadInputs in_;
  Clock& clock_;
  std::unique_ptr<ActiveStream> stream_;
  // stream_ref_ is the start for the no-audio bound. The other two are the times at which a change
  // of each counter was last noticed, so they are only as exact as the tick.
  Clock::time_point stream_ref_, last_callback_seen_, last_progress_seen_;
  std::uint64_t last_count_ = 0, last_progress_ = 0;
  bool idle_gap_noted_ = false;
};

}  // namespace

void run_device_thread(DeviceThreadInputs inputs) {
  DeviceThread thread(std::move(inputs));
  thread.run();
  // Leaving drops the exit sender (the close waits for it) and every
  // shared handle.
}

}  // namespace vumo::recorder
