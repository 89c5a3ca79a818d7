// The engine supervisor: the "transcribe-engine" thread that owns the
// transcription worker, and the block it shares with the rest of the
// process.
//
// Other threads reach it in two ways: commands on its channel (one at a
// time, each answered on the caller's own reply channel), and the
// SupervisorShared block (loaded model record, device list, cancel, GPU
// mark).
//
// Lock order: the listing lock before the device-cache lock; the kill-handle
// lock before a worker's stdin-queue and process locks; the loaded-model
// slot's lock alone (an unload command is queued under it; nothing is
// awaited under it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/channel.h"
#include "base/sync/oneshot.h"
#include "engine_binding/options.h"
#include "engine_binding/records.h"
#include "engine_supervisor/protocol/request.h"
#include "engine_supervisor/protocol/response.h"
#include "engine_supervisor/supervisor/loaded_model_slot.h"
#include "engine_supervisor/supervisor/worker_process.h"

namespace vumo::engine_supervisor::supervisor {

// Time limits of the supervisor's waits; tests shorten them.
struct SupervisorLimits {
  std::chrono::nanoseconds model_load = std::chrono::seconds(180);
  std::chrono::nanoseconds stream_begin = std::chrono::seconds(30);
  std::chrono::nanoseconds stream_reset = std::chrono::seconds(30);
  // Batch runs: the larger of the floor and per-audio-second times the audio.
  std::chrono::nanoseconds run_floor_gpu = std::chrono::seconds(60);
  std::chrono::nanoseconds run_per_second_gpu = std::chrono::seconds(10);
  std::chrono::nanoseconds run_floor_cpu = std::chrono::seconds(300);
  std::chrono::nanoseconds run_per_second_cpu = std::chrono::seconds(20);
  // Stream feeds and finalisations.
  std::chrono::nanoseconds stream_floor_gpu = std::chrono::seconds(30);
  std::chrono::nanoseconds stream_per_second_gpu = std::chrono::seconds(10);
  std::chrono::nanoseconds stream_floor_cpu = std::chrono::seconds(120);
  std::chrono::nanoseconds stream_per_second_cpu = std::chrono::seconds(20);
};

// The larger of `floor` and `per_second` × `audio_seconds`, keeping the
// sub-second part.
std::chrono::nanoseconds scaled_limit(std::chrono::nanoseconds floor, std::chrono::nanoseconds per_second,
                                      double audio_seconds);

// The block the engine thread shares with the rest of the process: the
// published model, the device list, the cancel generation, the GPU mark and
// the request that waits for a worker.
class SupervisorShared {
 public:
  explicit SupervisorShared(bool gpu_allowed = true, WorkerLaunch launch = {}, SupervisorLimits limits = {})
      : gpu_allowed_(gpu_allowed), launch_(std::move(launch)), limits_(limits) {}

  bool gpu_allowed() const { return gpu_allowed_; }
  const WorkerLaunch& launch() const { return launch_; }
  const SupervisorLimits& limits() const { return limits_; }

  LoadedModelSlot& loaded_model() { return loaded_model_; }
  DeviceCache& device_cache() { return device_cache_; }

  // ---- GPU mark: set when a GPU worker failed; loads then go to the CPU.
  bool gpu_unavailable() const { return gpu_unavailable_.load(); }
  void mark_gpu_unavailable(std::string reason);
  void clear_gpu_unavailable(std::string_view reason);

  // ---- Cancel. Requests carry the cancel generation they were made under;
  // a cancel moves it on, so every request made before is cancelled.
  std::uint64_t cancel_generation() const { return cancel_generation_.load(); }
  bool is_cancelled(std::uint64_t generation) const { return cancel_generation_.load() != generation; }
  // Moves the cancel generation and kills the worker of the waiting request.
  void cancel_running_request();

  // ---- The waiting request, for the engine thread. `send` queues the
  // request's frame; then `worker` is the one a cancel kills. Both happen
  // under the kill-handle lock, unless the request is already cancelled:
  // then nothing is sent and nullopt returns. Else what `send` returned.
  template <class Send>
  std::optional<bool> send_cancellable(std::uint64_t generation, std::string_view label,
                                       std::shared_ptr<WorkerShared> worker, Send&& send) {
    std::lock_guard lock(kill_handle_lock_);
    if (is_cancelled(generation)) return std::nullopt;
    bool sent = std::forward<Send>(send)();
    kill_handle_ = KillHandle{label, std::move(worker)};
    return sent;
  }
  // The answer is in: forgets the waiting request. False when a cancel has
  // killed its worker meanwhile.
  bool end_cancellable();
  // The process id of the waiting request's worker, when one waits.
  std::optional<std::uint32_t> waiting_worker_pid() const;

  // The machine's compute devices: from the cache, else from the greeting of
  // one short-lived listing worker. nullopt when no list is known.
  std::optional<std::vector<engine::DeviceInfo>> list_compute_devices();

 private:
  struct KillHandle {
    std::string_view label;
    std::shared_ptr<WorkerShared> worker;
  };

  LoadedModelSlot loaded_model_;
  DeviceCache device_cache_;
  mutable std::mutex kill_handle_lock_;
  std::optional<KillHandle> kill_handle_;
  std::atomic<std::uint64_t> cancel_generation_{0};
  std::mutex listing_lock_;
  std::atomic<bool> gpu_unavailable_{false};
  const bool gpu_allowed_;
  const WorkerLaunch launch_;
  const SupervisorLimits limits_;
};

struct LoadRequest {
  std::string path;
  protocol::DeviceSelection device;
  engine::Backend backend = engine::Backend::Auto;
};

struct TranscribeError {
  bool cancelled = false;
  std::string message;  // when not cancelled
  static TranscribeError failed(std::string m) { return {false, std::move(m)}; }
  std::string to_string() const { return cancelled ? "transcription was cancelled" : message; }
};

TranscribeError worker_error_to_string(const WorkerError& error);

struct LiveUpdate {
  std::optional<engine::StreamText> text;
  std::chrono::nanoseconds compute{};
  engine::StreamUpdate update;
};

struct FinalizedStream {
  engine::StreamText text;
  std::optional<std::string> language;
  std::chrono::nanoseconds compute{};
  engine::StreamUpdate update;
  // The session's cepstral mean after the stream, when it has heard speech.
  std::optional<std::vector<float>> cmn;
};

struct ActiveStream {
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::function<void(const LiveUpdate&)> live_callback;
  std::uint64_t stream_id = 0;
  std::uint64_t generation = 0;
  std::int64_t backlog_ms = 0;
};

template <class T>
using Reply = Sender<std::expected<T, TranscribeError>>;
struct Ack {};

namespace command {
struct Load {
  LoadRequest request;
  Reply<protocol::LoadedInfo> reply;
};
struct Unload {
  Sender<Ack> reply;
};
struct Transcribe {
  engine::RunOptions options;
  std::vector<float> samples;
  std::uint64_t generation = 0;
  Reply<engine::Transcript> reply;
};
struct StreamBegin {
  engine::RunOptions run;
  engine::StreamOptions stream;
  ActiveStream active;
  Reply<Ack> reply;
  // A cepstral mean kept from an earlier session for the stream to start
  // from (the first dictation after a load).
  std::optional<std::vector<float>> initial_cmn;
};
struct StreamFeed {
  std::uint64_t stream_id = 0;
  std::vector<float> samples;
};
struct StreamFinalize {
  std::uint64_t stream_id = 0;
  std::uint64_t generation = 0;
  bool want_language = false;
  Reply<std::optional<FinalizedStream>> reply;
};
struct StreamReset {
  std::uint64_t stream_id = 0;
};
}  // namespace command

using SupervisorCommand = std::variant<command::Load, command::Unload, command::Transcribe, command::StreamBegin,
                                       command::StreamFeed, command::StreamFinalize, command::StreamReset>;

class EngineSupervisor {
 public:
  explicit EngineSupervisor(std::shared_ptr<SupervisorShared> shared) : shared_(std::move(shared)) {}

  // The thread body: handles commands until every sender is gone, then
  // stops the worker. Feeds of one stream that wait in the channel behind
  // each other are joined into one feed.
  static void run(EngineSupervisor state, Receiver<SupervisorCommand> commands);

  void handle(SupervisorCommand command);

  // Operations beneath the loop.
  std::expected<protocol::LoadedInfo, TranscribeError> load_model();
  std::expected<void, TranscribeError> ensure_worker();
  std::expected<protocol::Response, WorkerError> request(const protocol::Request& request,
                                                         std::span<const float> samples,
                                                         std::chrono::nanoseconds limit, std::uint64_t generation);
  bool handle_failure(std::string_view operation, const WorkerError& error);
  void stop_worker();
  void reset_stream();

 private:
  std::expected<std::pair<WorkerProcess, protocol::LoadedInfo>, WorkerError> spawn_loaded(const LoadRequest& request);
  bool on_gpu() const { return worker_ && worker_->loaded && worker_->loaded->on_gpu; }
  void end_stream() { active_stream_.reset(); }

  void on_load(command::Load& c);
  void on_unload(command::Unload& c);
  void on_transcribe(command::Transcribe& c);
  void on_stream_begin(command::StreamBegin& c);
  void on_stream_feed(command::StreamFeed& c);
  void on_stream_finalize(command::StreamFinalize& c);
  void on_stream_reset(command::StreamReset& c);

  std::optional<WorkerProcess> worker_;
  std::optional<LoadRequest> load_request_;
  std::shared_ptr<SupervisorShared> shared_;
  std::optional<ActiveStream> active_stream_;
  bool backend_error_tolerated_ = false;
};

// Joins the StreamFeed commands of `feed`'s stream that are queued right
// behind it into `feed`; returns the first other command taken from the
// channel, which is to be handled next.
std::optional<SupervisorCommand> absorb_queued_feeds(command::StreamFeed& feed, Receiver<SupervisorCommand>& commands);

// Starts the "transcribe-engine" thread; it ends once every sender of the
// returned channel is gone (destroying the thread handle joins it).
std::pair<Sender<SupervisorCommand>, std::jthread> start_supervisor(std::shared_ptr<SupervisorShared> shared);

}  // namespace vumo::engine_supervisor::supervisor
