// One transcription worker process as its single holder sees it, and the
// small per-worker state that other threads may reach.
//
// A worker is this program started again with "--transcribe-worker"
// ("--cpu-only" added for a CPU-only worker). Three detached threads serve
// its pipes: "transcribe-worker-in" writes queued request frames to its
// standard input, "transcribe-worker-out" decodes the response frames of its
// standard output, "transcribe-worker-err" re-logs its standard error and
// keeps the last 64 lines for failure messages.
//
// Lock order: a caller's kill-handle lock comes before the process lock and
// the stdin-queue lock; no path here holds two of these locks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync/channel.h"
#include "engine_supervisor/protocol/request.h"
#include "engine_supervisor/protocol/response.h"
#include "platform/process/process.h"

namespace vumo::engine_supervisor::supervisor {

inline constexpr std::string_view kLogTarget = "vumo_app_lib::engine_supervisor::supervisor";
inline constexpr std::string_view kWorkerLogTarget = "transcribe_worker";

// Durations in messages: "60s", "301.5s", "250ms".
std::string compact_duration(std::chrono::nanoseconds d);

// The error of every worker operation.
struct WorkerError {
  enum class Kind : std::uint8_t { Spawn, Engine, Crashed, Timeout, Backend, Cancelled };
  Kind kind = Kind::Engine;
  std::string text;                   // Spawn: the system's error text; Engine, Crashed, Backend: the payload
  std::chrono::nanoseconds limit{};  // Timeout

  static WorkerError spawn(std::string os_text) { return {Kind::Spawn, std::move(os_text), {}}; }
  static WorkerError engine(std::string t) { return {Kind::Engine, std::move(t), {}}; }
  static WorkerError crashed(std::string t) { return {Kind::Crashed, std::move(t), {}}; }
  static WorkerError timeout(std::chrono::nanoseconds limit) { return {Kind::Timeout, {}, limit}; }
  static WorkerError backend(std::string t) { return {Kind::Backend, std::move(t), {}}; }
  static WorkerError cancelled() { return {Kind::Cancelled, {}, {}}; }

  // The worker died, hung or reported a backend fault.
  bool is_worker_failure() const {
    return kind == Kind::Crashed || kind == Kind::Timeout || kind == Kind::Backend;
  }
  std::string to_string() const;
};

// The name of a request's kind in messages ("hello", "model load", ...).
std::string_view request_label(const protocol::Request& request);

// The structural text of a response, for "unexpected ... response" errors.
std::string response_debug(const protocol::Response& response);

// The last 64 lines of a worker's standard error.
class NativeOutputTail {
 public:
  static constexpr std::size_t kCapacity = 64;
  void push(std::string line);
  // Oldest first, without the worker's own log records (lines that begin
  // with the byte 0x01); empty lines are kept.
  std::vector<std::string> copy() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Logs one standard-error line of a worker (a structured record at its own
// level as "[target] message", a plain line at info) and appends it to the
// tail. `raw` is the line without its line feed.
void handle_worker_stderr_line(std::string_view raw, NativeOutputTail& tail);

// State of one worker that outlives its holder while a cancel or the pipe
// threads still need it: the process, behind the process lock, and the queue
// of frames for its standard input, behind the stdin-queue lock.
class WorkerShared {
 public:
  WorkerShared(process::Child child, Sender<std::vector<std::uint8_t>> frames)
      : child_(std::move(child)), frames_(std::move(frames)), pid_(child_.pid()) {}

  std::uint32_t pid() const { return pid_; }
  // Queues an encoded frame; false once the input is closed or its writer
  // has gone.
  bool queue_frame(std::vector<std::uint8_t> frame);
  // Refuses every later frame; the writer ends once the queue is empty.
  void close_input();
  // Terminates the process; an ended process is no error.
  void kill();
  // Runs `f` with the process under the process lock, so that waits and
  // kills of different threads never interleave.
  template <class F>
  decltype(auto) with_process(F&& f) {
    std::lock_guard lock(process_lock_);
    return std::forward<F>(f)(child_);
  }

 private:
  std::mutex process_lock_;
  process::Child child_;
  std::mutex stdin_lock_;
  std::optional<Sender<std::vector<std::uint8_t>>> frames_;  // absent once shut down
  std::uint32_t pid_ = 0;
};

// The device list that greetings report, shared by every worker start.
class DeviceCache {
 public:
  // Stores a greeting's device list, logging when it differs from the one
  // known (by count, keys or indices).
  void refresh(std::vector<engine::DeviceInfo> devices);
  // The list known; none before a greeting has listed the devices.
  std::optional<std::vector<engine::DeviceInfo>> devices() const;
  bool known() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<engine::DeviceInfo>> devices_;
};

// How workers are started; production uses the defaults.
struct WorkerLaunch {
  std::string executable;  // empty: this program
  std::chrono::nanoseconds hello_limit = std::chrono::seconds(60);
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(2);
  std::chrono::nanoseconds death_wait = std::chrono::seconds(1);
};

class WorkerProcess {
 public:
  // Starts and greets a worker.
  static std::expected<WorkerProcess, WorkerError> spawn(DeviceCache& cache, const WorkerLaunch& launch,
                                                         bool cpu_only, bool list_devices);

  WorkerProcess(WorkerProcess&&) noexcept = default;
  WorkerProcess& operator=(WorkerProcess&&) noexcept;
  // Shuts the worker down: closes its input, waits the grace period, kills.
  ~WorkerProcess();

  // Queues an encoded frame; false when the worker's input is gone.
  bool send_frame(std::vector<std::uint8_t> frame);
  // The next answer within the limit; Error and BackendError answers become
  // errors. On time-out the worker is killed.
  std::expected<protocol::Response, WorkerError> await_response(const protocol::Request& request,
                                                                std::chrono::nanoseconds limit);
  // Describes a worker whose output has closed (always Crashed).
  WorkerError death_error();

  // Encodes, queues and awaits one request.
  std::expected<protocol::Response, WorkerError> ask(const protocol::Request& request,
                                                     std::span<const float> samples,
                                                     std::chrono::nanoseconds limit);

  const std::shared_ptr<WorkerShared>& shared() const { return shared_; }
  std::uint32_t pid() const { return shared_->pid(); }
  std::vector<std::string> tail() const { return tail_->copy(); }

  std::optional<protocol::LoadedInfo> loaded;

 private:
  WorkerProcess() = default;
  void shutdown();

  std::optional<Receiver<protocol::Response>> responses_;
  std::optional<Receiver<bool>> stderr_finished_;
  std::shared_ptr<WorkerShared> shared_;
  std::shared_ptr<NativeOutputTail> tail_;
  WorkerLaunch launch_;
};

}  // namespace vumo::engine_supervisor::supervisor
