/*
 * Opens an input stream, runs recordings on it and shuts it down, using one thread for the device
 * and one for delivery. The caller's side talks to both through channels: events go to the device
 * thread, commands to the delivery thread, and a closed channel tells that a thread has ended.
 * CaptureShared holds the first failure and the recording's start time, which both sides consult.
 * Start and stop move a small state machine under one mutex, while close takes the threads out
 * under another, so waits happen with neither lock held. Waits on a thread normally have a limit,
 * after which the thread is detached.
 */
#include "pello-recorder/src/recorder.h"

#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/log/log.h"
#include "base/sync/thread.h"
#include "pello-recorder/src/backend/host_backend.h"
#include "pello-recorder/src/capture/delivery.h"
#include "pello-recorder/src/capture/device_thread.h"

namespace vumo::recorder {

namespace {

using std::chrono::nanoseconds;

// Both bounds are accepted: the check in open refuses 999 and 768001 but lets 1000 and 768000
// through.
constexpr std::uint32_t kMinRate = 1000;
constexpr std::uint32_t kMaxRate = 768000;

// The OS keeps 15 bytes of a thread name: the two threads get short names
// of their own, and the full names go to the debug log.
constexpr const char* kDeviceThreadName = "pello-device";
constexpr const char* kDeliveryThreadName = "pello-delivery";

// Only builds the error. Callers that want later calls to see it as the stream's failure pass it
// on to fail().
RecorderError processing(CaptureShared& shared, std::string detail) {
  return shared.error(RecorderErrorKind::Processing).with_detail(std::move(detail));
}

// Waits for the thread behind `exit` to drop its end; true when it did
// within `limit`.
bool wait_exit(Receiver<bool>& exit, nanoseconds limit) {
  // A false result means the time ran out and the thread may still be running, so the caller must
  // detach it; a join could block without limit.
  for (;;) {
    auto r = exit.recv_until(deadline_after(limit));
    if (r) continue;  // nothing is ever sent; only the disconnection counts
    return r.error() == RecvError::Disconnected;
  }
}

}  // namespace

std::expected<std::unique_ptr<Recorder>, RecorderError> Recorder::open(RecorderConfig config,
                                                                       RecorderEnvironment environment) {
  Clock& clock = *environment.clock;
  const auto t0 = clock.now();
  // Shared ownership lets the handler outlive the Recorder, which happens when the device thread
  // is detached.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  // The listener is taken out of config before config moves to the device thread. The flag is set
  // before the listener runs, so a listener that checks it already sees the failure.
  FailureHandler handler = [failed, listener = std::exchange(config.on_failure, {})](RecorderError failure) {
    failed->store(true, std::memory_order_release);
    if (listener) listener(failure);
  };

  std::shared_ptr<AudioBackend> backend =
      environment.backend ? std::move(environment.backend) : process_audio_backend();

  // The config is checked before a thread or channel exists, so a refusal here has nothing to
  // undo. An unset rate passes.
  if (config.sample_rate && (*config.sample_rate < kMinRate || *config.sample_rate > kMaxRate)) {
    return std::unexpected(RecorderError(RecorderErrorKind::UnsupportedFormat)
                               .with_detail(fmt::format("sample_rate {} Hz is outside {}..={} Hz",
                                                        *config.sample_rate, kMinRate, kMaxRate)));
  }
  if (config.frames_per_chunk && *config.frames_per_chunk == 0) {
    return std::unexpected(
        RecorderError(RecorderErrorKind::UnsupportedFormat).with_detail("frames_per_chunk must be at least 1"));
  }

  auto [events_tx, events_rx] = make_channel<DeviceEvent>();
  auto [open_tx, open_rx] = make_channel<OpenResult>();
  // The sending end moves into the thread and carries no values; its destruction is the exit
  // signal that wait_exit looks for.
  auto [device_exit_tx, device_exit_rx] = make_channel<bool>();
  auto handshake = std::make_shared<OpenHandshake>();
  auto shared = std::make_shared<CaptureShared>(events_tx, clock);
  // Copied now because config is moved into the device thread below, while the recorder still
  // needs this setting.
  const bool airpods_mode = config.airpods_mode;
  const RecorderTimings timings = environment.timings;

  std::jthread device_thread;
  try {
    device_thread = spawn_named(
        kDeviceThreadName,
        [inputs = DeviceThreadInputs{std::move(config), std::move(device_exit_tx), events_tx, std::move(open_tx),
                                     std::move(events_rx), timings, backend, shared, handshake, std::move(handler),
                                     environment.suspend_clock}]() mutable {
          log::debug(kEngineLogTarget, "thread pello-recorder-device started");
          run_device_thread(std::move(inputs));
        });
  } catch (const std::system_error& e) {
    return std::unexpected(RecorderError(RecorderErrorKind::Backend)
                               .with_detail(fmt::format("cannot spawn a thread: {}", e.what())));
  }

  auto opened = open_rx.recv_until(deadline_after(timings.open_timeout));
  // The result may arrive just as the time runs out. The handshake mutex settles who was first: if
  // the state is already Sent, the result is taken after all, otherwise the open is marked
  // Abandoned under the same lock.
  if (!opened && opened.error() == RecvError::Timeout) {
    std::unique_lock lock(handshake->mutex);
    if (handshake->state == OpenHandshake::State::Sent) {
      lock.unlock();
      // Waiting without a limit relies on the Sent state: the device thread has already committed
      // itself to delivering a result.
      opened = open_rx.recv_until(std::chrono::steady_clock::time_point::max());
    } else {
      handshake->state = OpenHandshake::State::Abandoned;
      lock.unlock();
      RecorderError error = shared->error(RecorderErrorKind::OpenTimedOut)
                                .with_detail(fmt::format("no result within {} s", seconds_text(timings.open_timeout)));
      log::warn(kEngineLogTarget,
                "{}; the opening thread is detached and will release the stream if the platform call ever completes",
                error.message());
      // Without the detach, the jthread destructor would join and block on the platform call that
      // has just timed out.
      device_thread.detach();
      return std::unexpected(std::move(error));
    }
  }
  // Here the channel was disconnected: the thread dropped its sender without giving a result, so
  // joining it is expected to be short.
  if (!opened) {
    RecorderError error = processing(*shared, "the device thread exited during open");
    device_thread.join();
    log::warn(kEngineLogTarget, "open failed: {}", error.message());
    return std::unexpected(std::move(error));
  }
  if (!*opened) {
    device_thread.join();
    log::warn(kEngineLogTarget, "open failed: {}", opened->error().message());
    return std::unexpected(std::move(opened->error()));
  }
  OpenedStream stream = std::move(**opened);

  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<Recorder> recorder(new Recorder());
  // Filled before parts of the stream are moved into the delivery thread's config.
  recorder->description_ = {stream.device,      stream.device_rate,     stream.device_channels,
                            stream.output_rate, stream.output_channels, stream.frames_per_chunk};
  auto [engine_tx, engine_rx] = make_channel<EngineCommand>();
  auto [delivery_exit_tx, delivery_exit_rx] = make_channel<bool>();
  std::jthread delivery_thread;
  try {
    delivery_thread = spawn_named(
        kDeliveryThreadName,
        [config = DeliveryConfig{std::move(delivery_exit_tx), std::move(engine_rx), shared, std::move(stream.pipeline),
                                 stream.stop_callback_bound, timings.idle_delivery_wait, std::move(stream.ring),
                                 stream.output_channels, stream.device_rate, stream.output_rate}]() mutable {
          log::debug(kDeliveryLogTarget, "thread pello-recorder-delivery started");
          run_delivery_thread(std::move(config));
        });
  } catch (const std::system_error& e) {
    // The device thread already has an open stream at this point, so it is asked to close it and
    // then detached rather than waited for. The recorder destroyed on this path has no closable_
    // yet, so its close returns before it touches the unset engine_.
    events_tx.send(CloseEvent{});
    RecorderError error =
        shared->error(RecorderErrorKind::Backend).with_detail(fmt::format("cannot spawn a thread: {}", e.what()));
    device_thread.detach();
    return std::unexpected(std::move(error));
  }

  const auto& d = recorder->description_;
  log::info(kEngineLogTarget, "opened {} ({}) in {} ms at {} Hz, {} ch; delivering {} Hz, {} ch, {}-frame chunks",
            d.device.name, d.device.id,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count(), d.device_rate,
            d.device_channels, d.output_rate, d.output_channels, d.frames_per_chunk);

  recorder->engine_ = std::move(engine_tx);
  recorder->timings_ = timings;
  recorder->shared_ = std::move(shared);
  recorder->backend_ = std::move(backend);
  recorder->suspend_clock_ = environment.suspend_clock;
  // Taken before the thread object moves into closable_. stop and close compare against this copy
  // to detect calls from inside the sink, and it stays valid after closable_ is emptied.
  recorder->delivery_thread_id_ = delivery_thread.get_id();
  recorder->airpods_mode_ = airpods_mode;
  recorder->failed_ = std::move(failed);
  recorder->closable_.emplace(Closable{std::move(device_exit_rx), std::move(delivery_exit_rx), std::move(events_tx),
                                       std::move(device_thread), std::move(delivery_thread)});
  return recorder;
}

Recorder::~Recorder() {
  // After an explicit close this finds closable_ empty and returns at once, so the work is done
  // only once.
  if (auto closed = close(); !closed) {
    log::warn("pello_recorder", "closing the recorder on drop failed: {}", closed.error().message());
  }
}

std::expected<void, StartRefused> Recorder::start(SinkPtr sink) {
  // Held for the whole call, so a concurrent start or stop sees the state either before or after
  // this one, not a half-started recording.
  std::lock_guard state_lock(state_mutex_);
  if (state_ != State::Idle) {
    return std::unexpected(StartRefused{RecorderError(RecorderErrorKind::AlreadyRecording), std::move(sink)});
  }
  if (auto latched = shared_->latched_failure()) {
    return std::unexpected(StartRefused{std::move(*latched), std::move(sink)});
  }
  // Checked on every start, not just at open, for backends that can tell only once the stream is
  // open. The denial is latched, so later starts are refused by the check above.
  if (backend_->checks_permission_after_open() &&
      backend_->microphone_permission() == MicrophonePermission::Denied) {
    RecorderError latched =
        shared_->fail(attach_permission_hint(shared_->error(RecorderErrorKind::PermissionDenied)));
    return std::unexpected(StartRefused{std::move(latched), std::move(sink)});
  }
  // The channel drops a value it cannot deliver, so look before sending:
  // once the delivery thread is gone the sink must come back to the caller.
  if (!engine_->is_connected()) {
    RecorderError latched = shared_->fail(processing(*shared_, "the delivery thread exited"));
    return std::unexpected(StartRefused{std::move(latched), std::move(sink)});
  }
  // One timestamp goes to both the delivery thread and the shared start time, so the two agree on
  // when the recording began.
  const auto now = shared_->clock().now();
  if (!engine_->send(StartCommand{std::move(sink), now})) {
    // The thread ended between the look and the send; the sink went with it.
    RecorderError latched = shared_->fail(processing(*shared_, "the delivery thread exited"));
    return std::unexpected(StartRefused{std::move(latched), nullptr});
  }
  // Changed only after the command was accepted; every refusal above leaves the state Idle.
  state_ = State::Recording;
  shared_->set_recording_started(now);
  shared_->events.send(PaceEvent{CapturePace::Prompt});
  if (airpods_mode_) shared_->events.send(RecordingChangedEvent{true});
  return {};
}

std::expected<StopReply, RecorderError> Recorder::stop() {
  // The reply comes from the delivery thread, so a call on that thread would wait for itself until
  // the timeout. The check comes before any state change, which is why the recording goes on.
  if (std::this_thread::get_id() == delivery_thread_id_) {
    log::warn(kEngineLogTarget, "stop called from inside the sink; the recording continues");
    return std::unexpected(RecorderError(RecorderErrorKind::StopFromSink));
  }
  {
    std::lock_guard state_lock(state_mutex_);
    if (state_ != State::Recording) return std::unexpected(RecorderError(RecorderErrorKind::NotRecording));
    // The lock is released while stop waits. Meanwhile Stopping makes a second stop fail with
    // NotRecording and a start fail with AlreadyRecording, without blocking either.
    state_ = State::Stopping;
  }

  if (!shared_->latched_failure()) {
    // A system sleep the watchdog has not looked at yet.
    const auto since = shared_->recording_started_at();
    const WatchdogCheck last = shared_->last_check();
    // Time since the watchdog's last check, measured on the suspend clock and clamped so that it
    // is not negative.
    const auto gap = std::max(nanoseconds::zero(),
                              since_origin(shared_->clock().now(), *suspend_clock_) - last.since_origin);
    // The gap counts only if the recording had begun by the last check. With a bound of 5 s and a
    // gap of 60 s, a recording started before that check fails as Stalled; one started after it
    // does not, since the gap may lie before its start.
    if (gap >= timings_.stall_bound && since && *since <= last.at) {
      shared_->fail(shared_->error(RecorderErrorKind::Stalled)
                        .with_detail(fmt::format("the process was suspended for {} s during a recording (system "
                                                 "sleep?), so the audio has a gap (bound {} s)",
                                                 seconds_text(gap), seconds_text(timings_.stall_bound))));
    }
  }

  // A placeholder, as std::expected needs a value here; each branch below replaces it.
  std::expected<StopReply, RecorderError> result = std::unexpected(RecorderError(RecorderErrorKind::Processing));
  auto latched = shared_->latched_failure();
  // A sink already known to be stuck is not asked again, which would cost another full
  // stop_timeout. Other latched failures still go through the StopCommand, because its reply can
  // bring the sink back.
  if (latched && latched->kind() == RecorderErrorKind::SinkStalled) {
    result = std::unexpected(std::move(*latched));
  } else {
    auto [reply_tx, reply_rx] = make_channel<StopReply>();
    if (!engine_->send(StopCommand{std::move(reply_tx)})) {
      result = std::unexpected(shared_->fail(processing(*shared_, "the delivery thread exited")));
    } else {
      auto reply = reply_rx.recv_until(deadline_after(timings_.stop_timeout));
      if (reply) {
        result = std::move(*reply);
      } else if (reply.error() == RecvError::Disconnected) {
        result = std::unexpected(shared_->fail(processing(*shared_, "the delivery thread exited")));
      } else {
        // Must be read before fail() below, after which a failure is latched in either case. If an
        // older one exists, this error is logged here because the older one is what gets reported.
        const bool earlier = shared_->latched_failure().has_value();
        RecorderError stalled =
            shared_->error(RecorderErrorKind::SinkStalled)
                .with_detail(fmt::format("stop did not complete within {} s", seconds_text(timings_.stop_timeout)));
        if (earlier) log::error(kEngineLogTarget, "recording lost: {}", stalled.message());
        result = std::unexpected(shared_->fail(std::move(stalled)));
      }
      // Dropping `reply_rx` here makes a late reply drop its sink on the
      // delivery thread.
    }
  }

  if (airpods_mode_) shared_->events.send(RecordingChangedEvent{false});
  shared_->set_recording_started(std::nullopt);
  shared_->events.send(PaceEvent{CapturePace::Relaxed});
  {
    // Idle is set only after the events above are sent. Otherwise a new start could send its
    // Prompt pace first and this stop's Relaxed would then override it.
    std::lock_guard state_lock(state_mutex_);
    state_ = State::Idle;
  }
  // A reply can arrive in time and still carry an error as its outcome, so the recorder is marked
  // failed for that case too.
  if (result && std::holds_alternative<RecorderError>(result->outcome)) mark_failed();
  return result;
}

std::expected<void, RecorderError> Recorder::close() {
  std::optional<Closable> closable;
  {
    // The threads are taken out under the lock, so just one caller shuts them down, and the
    // waiting happens after the lock is released. A concurrent second call succeeds at once, even
    // if the first is still waiting.
    std::lock_guard lock(closable_mutex_);
    if (!closable_) return {};
    closable = std::move(closable_);
    // Moving from an optional leaves it engaged, so without the reset a second call would find a
    // hollow Closable.
    closable_.reset();
  }
  // Both threads are told to end before either is waited for, so their shutdowns can overlap.
  engine_->send(ShutdownCommand{});
  closable->device_events.send(CloseEvent{});

  std::expected<void, RecorderError> result;
  if (wait_exit(closable->device_exit, timings_.close_timeout)) {
    closable->device_thread.join();
  } else {
    RecorderError error = shared_->error(RecorderErrorKind::CloseTimedOut)
                              .with_detail(fmt::format("the platform did not release the stream within {} s",
                                                       seconds_text(timings_.close_timeout)));
    log::warn(kEngineLogTarget, "{}; the device thread is detached and the stream may stay open until the process exits",
              error.message());
    // Detached because the jthread destructor would otherwise join and turn the time limit into an
    // open-ended wait.
    closable->device_thread.detach();
    result = std::unexpected(std::move(error));
  }

  // A thread cannot join itself, and waiting for its exit signal here would use up the whole
  // timeout, so this case comes before wait_exit.
  if (std::this_thread::get_id() == delivery_thread_id_) {
    log::debug(kEngineLogTarget, "closed from inside the sink; the delivery thread exits after it returns");
    closable->delivery_thread.detach();
  } else if (wait_exit(closable->delivery_exit, timings_.delivery_join_timeout)) {
    closable->delivery_thread.join();
  } else {
    log::warn(kEngineLogTarget, "the delivery thread is still inside the sink; it is detached");
    // Leaves the result alone: close reports an error only when the device was not released in
    // time.
    closable->delivery_thread.detach();
  }
  if (result) log::debug(kEngineLogTarget, "recorder closed");
  return result;
}

}  // namespace vumo::recorder
