/*
 * Carries out the engine thread's commands one at a time against a single worker process, and
 * implements the shared block through which other threads cancel the waiting request or list
 * devices. A command goes from the loop through handle to its own method, which sends the worker a
 * request under a time limit and turns the outcome into a reply where the command has one. A
 * failed worker is dropped while the load request is kept, so the next transcription or stream
 * start can load the model again. Repeated GPU failures move that reload to the CPU.
 */
#include "engine_supervisor/supervisor/supervisor.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/log/log.h"
#include "base/sync/thread.h"
#include "engine_supervisor/protocol/frames.h"

namespace vumo::engine_supervisor::supervisor {

namespace proto = protocol;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

namespace {

// This makes 16 samples a millisecond, the factor used for backlogs further down.
constexpr double kSamplesPerSecond = 16000.0;

nanoseconds since(Clock::time_point start) {
  auto d = Clock::now() - start;
  return d.count() < 0 ? nanoseconds(0) : std::chrono::duration_cast<nanoseconds>(d);
}

std::string unexpected_response(const proto::Response& r) {
  return "unexpected transcription worker response: " + response_debug(r);
}

template <class S, class V>
void answer(S& reply, V&& value) {
  (void)reply.send(std::forward<V>(value));  // a caller that gave up is no error
}

}  // namespace

// With a floor of 60 s and 10 s per second of audio, 3 s of audio scale to 30 s and get the floor,
// while 12 s get 120 s.
nanoseconds scaled_limit(nanoseconds floor, nanoseconds per_second, double audio_seconds) {
  double scaled = static_cast<double>(per_second.count()) * audio_seconds;
  // Written as a negation so that a NaN product also ends at the floor, since every comparison
  // with NaN is false.
  if (!(scaled > static_cast<double>(floor.count()))) return floor;
  // A 64-bit count ends near 9.22e18, and casting a larger double to it would be undefined.
  if (scaled >= 9.0e18) return nanoseconds(static_cast<std::int64_t>(9.0e18));
  return nanoseconds(static_cast<std::int64_t>(scaled));
}

// ---- Shared block ---------------------------------------------------------

void SupervisorShared::mark_gpu_unavailable(std::string reason) {
  // The exchange returns the old mark, so a reason is logged only when the mark really changes.
  if (!gpu_unavailable_.exchange(true)) {
    log::warn(kLogTarget, "Transcription GPU marked unavailable: {}", reason);
  }
}

void SupervisorShared::clear_gpu_unavailable(std::string_view reason) {
  if (gpu_unavailable_.exchange(false)) {
    log::info(kLogTarget, "Transcription GPU no longer marked unavailable: {}", reason);
  }
}

void SupervisorShared::cancel_running_request() {
  // The generation must move before the lock is taken. send_cancellable checks it under the same
  // lock, so a request either has left its handle here and is killed, or sees the new generation
  // and is not sent.
  cancel_generation_.fetch_add(1);
  std::lock_guard lock(kill_handle_lock_);
  // Taking the handle out is also the signal to end_cancellable that a cancel got there first.
  if (auto handle = std::exchange(kill_handle_, std::nullopt)) {
    log::info(kLogTarget, "Cancelling the {} by stopping its worker (pid {})", handle->label, handle->worker->pid());
    handle->worker->kill();
  }
}

bool SupervisorShared::end_cancellable() {
  std::lock_guard lock(kill_handle_lock_);
  return std::exchange(kill_handle_, std::nullopt).has_value();
}

std::optional<std::uint32_t> SupervisorShared::waiting_worker_pid() const {
  std::lock_guard lock(kill_handle_lock_);
  if (!kill_handle_) return std::nullopt;
  return kill_handle_->worker->pid();
}

std::optional<std::vector<engine::DeviceInfo>> SupervisorShared::list_compute_devices() {
  // Held while the worker starts, so that callers arriving together do not each start a listing
  // worker but check the cache again in turn.
  std::lock_guard listing(listing_lock_);
  // While the GPU is marked unavailable no listing worker is started, and the answer is whatever
  // the cache holds, possibly nothing.
  if (!device_cache_.known() && !gpu_unavailable()) {
    auto worker = WorkerProcess::spawn(device_cache_, launch_, !gpu_allowed_, true);
    if (!worker) {
      const auto& e = worker.error();
      log::error(kLogTarget, "Could not start a transcription worker to list compute devices: {}", e.to_string());
      if (e.is_worker_failure() && gpu_allowed_) {
        mark_gpu_unavailable("a worker with GPU backends " + e.to_string() + " while listing compute devices");
      }
    }
    // A started worker is stopped here, as it goes out of scope.
  }
  return device_cache_.devices();
}

// A cancel carries no message, because TranscribeError::to_string has a fixed text for it.
TranscribeError worker_error_to_string(const WorkerError& error) {
  if (error.kind == WorkerError::Kind::Cancelled) return {true, {}};
  return TranscribeError::failed(error.to_string());
}

// ---- Operations -----------------------------------------------------------

std::expected<std::pair<WorkerProcess, proto::LoadedInfo>, WorkerError> EngineSupervisor::spawn_loaded(
    const LoadRequest& request) {
  bool cpu_only = request.backend == engine::Backend::Cpu || !shared_->gpu_allowed();
  auto worker = WorkerProcess::spawn(shared_->device_cache(), shared_->launch(), cpu_only, !cpu_only);
  if (!worker) return std::unexpected(std::move(worker.error()));
  proto::Request load = proto::LoadRequest{request.path, request.backend, request.device};
  auto answer = worker->ask(load, {}, shared_->limits().model_load);
  // Returning early destroys the local worker, so a process that started but could not load the
  // model is stopped.
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto* loaded = std::get_if<proto::LoadedResponse>(&*answer);
  if (!loaded) return std::unexpected(WorkerError::engine(unexpected_response(*answer)));
  // Kept with the worker because on_gpu and handle_failure read it there, even after an unload has
  // withdrawn the published record.
  worker->loaded = loaded->info;
  return std::pair{std::move(*worker), loaded->info};
}

// Makes at most two attempts, the second in a CPU-only worker. The error returned is that of the
// last attempt.
std::expected<proto::LoadedInfo, TranscribeError> EngineSupervisor::load_model() {
  if (!load_request_) return std::unexpected(TranscribeError::failed("no transcription model is loaded"));
  auto start = Clock::now();
  // A copy, so that a move to the CPU holds for this load only. load_request_ keeps the backend
  // asked for, and a later reload can use the GPU again once the mark is cleared.
  LoadRequest attempt = *load_request_;
  // A device picked by index is not swapped for the CPU here, neither because of the mark nor
  // after a failure.
  bool by_index = attempt.device.kind == proto::DeviceSelection::Kind::Index;
  if (attempt.backend != engine::Backend::Cpu && !by_index && shared_->gpu_unavailable()) {
    log::info(kLogTarget, "Loading the transcription model on CPU: the GPU failed earlier");
    attempt = {attempt.path, proto::DeviceSelection::automatic(), engine::Backend::Cpu};
  }
  auto result = spawn_loaded(attempt);
  if (!result) {
    const auto& e = result.error();
    if (e.is_worker_failure() && attempt.backend != engine::Backend::Cpu && shared_->gpu_allowed() && !by_index) {
      shared_->mark_gpu_unavailable("a worker for '" + attempt.path + "' with GPU backends " + e.to_string());
      log::warn(kLogTarget, "Retrying in a CPU-only worker");
      result = spawn_loaded({attempt.path, proto::DeviceSelection::automatic(), engine::Backend::Cpu});
    }
    if (!result) return std::unexpected(worker_error_to_string(result.error()));
  }
  auto& [worker, info] = *result;
  log::debug(kLogTarget, "Worker (pid {}) spawned and loaded the model in {}ms", worker.pid(),
             std::chrono::duration_cast<std::chrono::milliseconds>(since(start)).count());
  (void)shared_->loaded_model().publish_if_current(info);
  worker_.reset();
  worker_.emplace(std::move(worker));
  // The info is returned even if the slot refused to publish it because an unload is pending. That
  // unload then stops this worker when its turn comes.
  return info;
}

// Does nothing while a worker is held. Otherwise it loads the model again from the kept request,
// which may take as long as a full load.
std::expected<void, TranscribeError> EngineSupervisor::ensure_worker() {
  if (worker_) return {};
  if (!load_request_) return std::unexpected(TranscribeError::failed("no transcription model is loaded"));
  log::info(kLogTarget, "Starting a fresh transcription worker for the loaded model");
  auto loaded = load_model();
  if (!loaded) {
    // A model that cannot be reloaded is given up: until the next Load, commands get the error
    // above instead of another attempt.
    load_request_.reset();
    shared_->loaded_model().clear();
    return std::unexpected(std::move(loaded.error()));
  }
  return {};
}

// The caller must have made sure that worker_ is set. Afterwards it may be empty, and a cancel
// takes precedence over whatever the worker answered.
std::expected<proto::Response, WorkerError> EngineSupervisor::request(const proto::Request& req,
                                                                      std::span<const float> samples,
                                                                      nanoseconds limit, std::uint64_t generation) {
  auto frame = proto::write_request_frame(req, samples);
  if (!frame) return std::unexpected(WorkerError::engine("failed to encode request: " + frame.error()));
  // Three results are possible: nothing when the request was cancelled before sending, false when
  // the frame could not be queued, true when an answer is to be awaited.
  std::optional<bool> queued = shared_->send_cancellable(
      generation, request_label(req), worker_->shared(), [&] { return worker_->send_frame(std::move(*frame)); });
  if (!queued) return std::unexpected(WorkerError::cancelled());
  std::expected<proto::Response, WorkerError> outcome = std::unexpected(WorkerError::cancelled());
  if (*queued) {
    outcome = worker_->await_response(req, limit);
  } else {
    // The kill handle was registered even though the send failed, so the check below still has to
    // withdraw it.
    outcome = std::unexpected(worker_->death_error());
  }
  // Comes before any look at the outcome. A worker killed by a cancel would otherwise pass for a
  // crash, and handle_failure could count it against the GPU.
  if (!shared_->end_cancellable()) {
    // The cancel operation killed this worker.
    worker_.reset();
    return std::unexpected(WorkerError::cancelled());
  }
  // A cancel can also move the generation after the handle was withdrawn. The answer is then
  // discarded, but the worker was not killed and is kept unless it failed by itself.
  if (shared_->is_cancelled(generation)) {
    if (!outcome && outcome.error().is_worker_failure()) worker_.reset();
    return std::unexpected(WorkerError::cancelled());
  }
  return outcome;
}

// Drops the worker and tells whether it ran the model on the GPU, which on_transcribe uses to
// choose between its retries. The load request stays.
bool EngineSupervisor::handle_failure(std::string_view operation, const WorkerError& error) {
  std::optional<proto::LoadedInfo> info;
  if (worker_) {
    // Copied out first, since the record goes away with the worker.
    info = worker_->loaded;
    worker_.reset();
  }
  if (!info || !info->on_gpu) return false;
  // The first backend error costs only a restart. Another one marks the GPU, unless a
  // transcription or stream finalisation has succeeded on the GPU in between and cleared this
  // flag.
  if (error.kind == WorkerError::Kind::Backend && !backend_error_tolerated_) {
    backend_error_tolerated_ = true;
    log::warn(kLogTarget, "{} during {} on GPU '{}' ({}); restarting the worker", error.to_string(), operation,
              info->device, info->backend);
    return true;
  }
  // The mark would send later automatic loads to the CPU, so a failure on a device picked by index
  // does not set it.
  if (load_request_ && load_request_->device.kind == proto::DeviceSelection::Kind::Index) return true;
  shared_->mark_gpu_unavailable(fmt::format("{} during {} on GPU '{}' ({})", error.to_string(), operation,
                                             info->device, info->backend));
  return true;
}

void EngineSupervisor::stop_worker() {
  end_stream();
  if (worker_) {
    auto start = Clock::now();
    auto pid = worker_->pid();
    worker_.reset();
    log::debug(kLogTarget, "Transcription worker (pid {}) stopped in {}ms", pid,
               std::chrono::duration_cast<std::chrono::milliseconds>(since(start)).count());
  }
  // This sets a stop apart from a failure: without the request, ensure_worker cannot bring the
  // model back.
  load_request_.reset();
  shared_->loaded_model().clear();
}

// Uses ask directly and registers no kill handle, so a cancel cannot interrupt the wait; only the
// time limit ends it.
void EngineSupervisor::reset_stream() {
  if (!worker_) return;
  auto outcome = worker_->ask(proto::StreamResetRequest{}, {}, shared_->limits().stream_reset);
  if (outcome) return;
  // After an engine error the worker is kept. Other errors count as its failure and drop it.
  if (outcome.error().kind == WorkerError::Kind::Engine) {
    log::debug(kLogTarget, "Stream reset: {}", outcome.error().text);
    return;
  }
  handle_failure("stream reset", outcome.error());
}

// ---- The loop -------------------------------------------------------------

std::optional<SupervisorCommand> absorb_queued_feeds(command::StreamFeed& feed, Receiver<SupervisorCommand>& commands) {
  // Stops at the first command that is not a feed of this stream, because reading past it would
  // change the order. A feed of 1600 samples followed by two of 800 and a finalize becomes one
  // feed of 3200, and the finalize is returned.
  while (auto queued = commands.try_recv()) {
    auto* more = std::get_if<command::StreamFeed>(&*queued);
    if (!more || more->stream_id != feed.stream_id) return std::move(*queued);
    feed.samples.insert(feed.samples.end(), more->samples.begin(), more->samples.end());
  }
  return std::nullopt;
}

void EngineSupervisor::run(EngineSupervisor state, Receiver<SupervisorCommand> commands) {
  std::optional<SupervisorCommand> next;
  for (;;) {
    // A command already taken out by absorb_queued_feeds comes before anything still in the
    // channel.
    std::optional<SupervisorCommand> command = next ? std::exchange(next, std::nullopt) : commands.recv();
    if (!command) break;
    // The chunks that queued up while the worker answered the last request
    // go to it as one: each request is a round trip to the worker, and a
    // worker that falls behind would otherwise fall further behind.
    if (auto* feed = std::get_if<command::StreamFeed>(&*command)) next = absorb_queued_feeds(*feed, commands);
    state.handle(std::move(*command));
  }
  state.stop_worker();
}

void EngineSupervisor::handle(SupervisorCommand command) {
  std::visit(
      [this](auto& c) {
        using T = std::decay_t<decltype(c)>;
        // The last branch is for StreamReset. A type added to the variant falls into it and does
        // not compile until it has a branch of its own.
        if constexpr (std::is_same_v<T, command::Load>) on_load(c);
        else if constexpr (std::is_same_v<T, command::Unload>) on_unload(c);
        else if constexpr (std::is_same_v<T, command::Transcribe>) on_transcribe(c);
        else if constexpr (std::is_same_v<T, command::StreamBegin>) on_stream_begin(c);
        else if constexpr (std::is_same_v<T, command::StreamFeed>) on_stream_feed(c);
        else if constexpr (std::is_same_v<T, command::StreamFinalize>) on_stream_finalize(c);
        else on_stream_reset(c);
      },
      command);
}

void EngineSupervisor::on_load(command::Load& c) {
  // Must come before the new request is stored, since it clears load_request_. It also ends the
  // old worker before the new one starts.
  stop_worker();
  load_request_ = c.request;
  auto result = load_model();
  if (!result) load_request_.reset();
  answer(c.reply, std::move(result));
}

void EngineSupervisor::on_unload(command::Unload& c) {
  stop_worker();
  // Counted only once the worker is gone. From here on a load can be published again, provided no
  // further unload has been asked for.
  shared_->loaded_model().unload_carried_out();
  answer(c.reply, Ack{});
}

void EngineSupervisor::on_transcribe(command::Transcribe& c) {
  // A batch run ends a live stream, whose later feeds then find no active stream and are dropped.
  if (active_stream_) {
    end_stream();
    reset_stream();
  }
  const proto::Request run = proto::RunRequest{c.options};
  bool retried = false;
  const double audio_seconds = static_cast<double>(c.samples.size()) / kSamplesPerSecond;
  // For example, a first backend error on the GPU restarts there, a second marks the GPU and moves
  // the run to the CPU, and a failure there is returned, after three runs.
  for (;;) {
    // Checked on each pass, so that a cancel between two attempts does not lead to another model
    // load.
    if (shared_->is_cancelled(c.generation)) return answer(c.reply, std::unexpected(TranscribeError{true, {}}));
    if (auto ok = ensure_worker(); !ok) return answer(c.reply, std::unexpected(std::move(ok.error())));
    const auto& limits = shared_->limits();
    // Read anew on each pass, since a reload may have moved to the CPU, and before the request,
    // which can drop the worker. With the default limits a minute of audio gets 600 s on the GPU
    // and 1200 s on the CPU.
    bool gpu = on_gpu();
    auto limit = gpu ? scaled_limit(limits.run_floor_gpu, limits.run_per_second_gpu, audio_seconds)
                     : scaled_limit(limits.run_floor_cpu, limits.run_per_second_cpu, audio_seconds);
    auto outcome = request(run, c.samples, limit, c.generation);
    if (outcome) {
      if (auto* t = std::get_if<proto::TranscriptResponse>(&*outcome)) {
        if (gpu) backend_error_tolerated_ = false;
        return answer(c.reply, std::move(t->transcript));
      }
      return answer(c.reply, std::unexpected(TranscribeError::failed(unexpected_response(*outcome))));
    }
    const WorkerError& e = outcome.error();
    if (!e.is_worker_failure()) return answer(c.reply, std::unexpected(worker_error_to_string(e)));
    bool was_gpu = handle_failure("transcription", e);
    bool by_index = load_request_ && load_request_->device.kind == proto::DeviceSelection::Kind::Index;
    if (was_gpu) {
      if (by_index) return answer(c.reply, std::unexpected(worker_error_to_string(e)));
      if (shared_->gpu_unavailable()) {
        if (retried) return answer(c.reply, std::unexpected(worker_error_to_string(e)));
        log::warn(kLogTarget, "Retrying the transcription in a fresh worker");
        retried = true;
      } else {
        // retried stays false here, so the tolerated backend error does not use up the later retry
        // on the CPU.
        log::warn(kLogTarget, "Retrying the transcription in a fresh GPU worker");
      }
    } else {
      // Off the GPU only a crash earns a second run; other failures are returned at once.
      if (by_index || retried || e.kind != WorkerError::Kind::Crashed) {
        return answer(c.reply, std::unexpected(worker_error_to_string(e)));
      }
      log::warn(kLogTarget, "Retrying the transcription in a fresh worker");
      retried = true;
    }
  }
}

void EngineSupervisor::on_stream_begin(command::StreamBegin& c) {
  if (active_stream_) {
    end_stream();
    reset_stream();
  }
  if (shared_->is_cancelled(c.active.generation)) {
    return answer(c.reply, std::unexpected(TranscribeError{true, {}}));
  }
  if (auto ok = ensure_worker(); !ok) return answer(c.reply, std::unexpected(std::move(ok.error())));
  // This wait cannot be cut short by a cancel either. One that arrives meanwhile takes effect at
  // the first feed, which compares the stream's generation.
  auto outcome = worker_->ask(proto::StreamBeginRequest{c.run, c.stream, c.initial_cmn}, {}, shared_->limits().stream_begin);
  if (outcome) {
    if (std::holds_alternative<proto::OkResponse>(*outcome)) {
      // Set only after the worker has confirmed, so feeds that follow a failed start are dropped.
      active_stream_ = std::move(c.active);
      return answer(c.reply, Ack{});
    }
    return answer(c.reply, std::unexpected(TranscribeError::failed(unexpected_response(*outcome))));
  }
  if (outcome.error().is_worker_failure()) handle_failure("stream start", outcome.error());
  answer(c.reply, std::unexpected(worker_error_to_string(outcome.error())));
}

void EngineSupervisor::on_stream_feed(command::StreamFeed& c) {
  // A feed has no reply, so chunks for a stream that has ended, was closed or was cancelled are
  // dropped silently.
  if (!active_stream_ || active_stream_->stream_id != c.stream_id || active_stream_->closed->load() ||
      shared_->is_cancelled(active_stream_->generation) || !worker_) {
    return;
  }
  const auto& limits = shared_->limits();
  // Audio the worker still has to catch up on counts towards the limit. 8000 new samples with a
  // backlog of 1500 ms make (8000 + 24000) / 16000 = 2 s.
  double audio_seconds =
      (static_cast<double>(c.samples.size()) + static_cast<double>(std::max<std::int64_t>(active_stream_->backlog_ms, 0)) * 16.0) /
      kSamplesPerSecond;
  auto limit = on_gpu() ? scaled_limit(limits.stream_floor_gpu, limits.stream_per_second_gpu, audio_seconds)
                        : scaled_limit(limits.stream_floor_cpu, limits.stream_per_second_cpu, audio_seconds);
  auto start = Clock::now();
  auto outcome = request(proto::FeedRequest{}, c.samples, limit, active_stream_->generation);
  if (outcome) {
    auto* fed = std::get_if<proto::FedResponse>(&*outcome);
    if (!fed) {
      log::warn(kLogTarget, "Stream feed failed: {}", unexpected_response(*outcome));
      return;
    }
    if (!active_stream_) return;
    const auto& u = fed->update;
    // Sets the allowance for the next feed or the finalisation. With 5000 ms received, 4200
    // committed and 300 buffered, the backlog is 800.
    active_stream_->backlog_ms =
        std::max({u.input_received_ms - u.audio_committed_ms, u.buffered_ms, std::int64_t{0}});
    LiveUpdate update{std::move(fed->text), since(start), fed->update};
    // The callback runs on the engine thread and holds up the next command while it works. An
    // exception let through here would leave the command loop.
    try {
      if (active_stream_->live_callback) active_stream_->live_callback(update);
    } catch (...) {
      log::error(kLogTarget, "Live transcription callback panicked");
    }
    return;
  }
  // An engine error leaves the stream active. So does a cancel, but its generation no longer
  // matches and later feeds are dropped. Any other failure ends the stream, because a fresh worker
  // would know nothing of it.
  const auto& e = outcome.error();
  if (e.kind == WorkerError::Kind::Engine) {
    log::warn(kLogTarget, "Stream feed failed: {}", e.text);
  } else if (e.kind != WorkerError::Kind::Cancelled) {
    end_stream();
    if (worker_) handle_failure("stream feed", e);
  }
}

void EngineSupervisor::on_stream_finalize(command::StreamFinalize& c) {
  if (shared_->is_cancelled(c.generation)) {
    if (active_stream_ && active_stream_->stream_id == c.stream_id) {
      end_stream();
      reset_stream();
    }
    return answer(c.reply, std::unexpected(TranscribeError{true, {}}));
  }
  // An empty value, unlike an error, tells the caller that there is no result to use.
  if (!active_stream_ || active_stream_->stream_id != c.stream_id) return answer(c.reply, std::nullopt);
  // Taken out before the request, so the stream is over for later commands whatever the outcome.
  ActiveStream taken = std::move(*active_stream_);
  active_stream_.reset();
  if (!worker_) return answer(c.reply, std::nullopt);
  const auto& limits = shared_->limits();
  // No new samples come with a finalisation, so only the backlog counts: 2500 ms are 2.5 s.
  double audio_seconds = static_cast<double>(std::max<std::int64_t>(taken.backlog_ms, 0)) * 16.0 / kSamplesPerSecond;
  bool gpu = on_gpu();
  auto limit = gpu ? scaled_limit(limits.stream_floor_gpu, limits.stream_per_second_gpu, audio_seconds)
                   : scaled_limit(limits.stream_floor_cpu, limits.stream_per_second_cpu, audio_seconds);
  auto start = Clock::now();
  auto outcome = request(proto::FinalizeRequest{c.want_language}, {}, limit, c.generation);
  if (outcome) {
    auto* fin = std::get_if<proto::FinalizedResponse>(&*outcome);
    if (!fin) {
      log::error(kLogTarget, "Stream finalize failed: {}", unexpected_response(*outcome));
      return answer(c.reply, std::nullopt);
    }
    if (gpu) backend_error_tolerated_ = false;
    return answer(c.reply, std::optional<FinalizedStream>(
                               FinalizedStream{std::move(fin->text), std::move(fin->language), since(start),
                                                               fin->update, std::move(fin->cmn)}));
  }
  const auto& e = outcome.error();
  if (e.kind == WorkerError::Kind::Engine) {
    log::error(kLogTarget, "Stream finalize failed: {}", e.text);
    return answer(c.reply, std::nullopt);
  }
  if (e.kind == WorkerError::Kind::Cancelled) {
    // If the cancel killed the worker, this does nothing. A worker that survived may still hold
    // the stream and has to drop it before the next one.
    reset_stream();
    return answer(c.reply, std::unexpected(TranscribeError{true, {}}));
  }
  // The result is not used, as there is no retry: the samples fed earlier are not kept here and
  // could not be sent to a fresh worker.
  handle_failure("stream finalize", e);
  answer(c.reply, std::nullopt);
}

void EngineSupervisor::on_stream_reset(command::StreamReset& c) {
  // A late reset for an earlier stream must not end the one that followed it.
  if (active_stream_ && active_stream_->stream_id == c.stream_id) {
    end_stream();
    reset_stream();
  }
}

std::pair<Sender<SupervisorCommand>, std::jthread> start_supervisor(std::shared_ptr<SupervisorShared> shared) {
  auto [tx, rx] = make_channel<SupervisorCommand>();
  // The lambda owns the supervisor and the receiver, and is mutable so that both can be moved on
  // into run.
  auto thread = spawn_named("transcribe-engine", [state = EngineSupervisor(std::move(shared)),
                                                  rx = std::move(rx)]() mutable {
    EngineSupervisor::run(std::move(state), std::move(rx));
  });
  return {std::move(tx), std::move(thread)};
}

}  // namespace vumo::engine_supervisor::supervisor
