// The asynchronous runtime's worker threads: a fixed set of named threads
// that run posted jobs in order of arrival, and join handles for jobs whose
// result someone waits for.
//
//   vumo::ThreadPool pool("dictation", 2);
//   auto task = pool.spawn([path, samples] { return save_wav(path, samples); });
//   ...                                            // the caller goes on meanwhile
//   auto saved = task.wait();                      // the job's result, or a TaskError
//
// A job that throws does not take its thread down: its task reports
// `TaskError::Panicked` with the exception's text. Jobs still queued when the
// pool shuts down are dropped without running; their tasks report
// `TaskError::Dropped`. Cancellation is cooperative: a job that should stop
// early takes a `CancelToken` of its own and watches it.
//
// Thread safety: `post` and `spawn` may be called from any thread, also from
// the pool's own jobs; `shutdown` and the destructor must not be called from
// one of the pool's own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/oneshot.h"

namespace vumo {

// Why a task has no result.
struct TaskError {
  enum class Kind {
    Panicked,   // the job threw; `detail` holds the exception's text
    Dropped,    // the job never ran (the pool shut down) or its reply was lost
    Timeout,    // a wait with a deadline gave up; the job still runs
    Cancelled,  // a wait with a stop token gave up; the job still runs
  };
  Kind kind = Kind::Dropped;
  std::string detail;
  // "task panicked: <detail>", "task was dropped before it finished", ...
  std::string text() const;
  bool operator==(const TaskError&) const = default;
};

// The join handle of one spawned job. Dropping it detaches the job (it still
// runs; its result is discarded). `void` jobs yield `std::monostate`.
template <class T>
class Task {
 public:
  using Clock = std::chrono::steady_clock;
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Result = std::expected<Value, TaskError>;

  // Waits until the job ends, `deadline` passes or `stop` is requested.
  Result wait_until(Clock::time_point deadline, std::stop_token stop = {}) {
    auto r = reply_.wait_until(deadline, std::move(stop));
    if (r) return std::move(*r);
    switch (r.error()) {
      case OneshotError::Timeout: return std::unexpected(TaskError{TaskError::Kind::Timeout, {}});
      case OneshotError::Cancelled: return std::unexpected(TaskError{TaskError::Kind::Cancelled, {}});
      case OneshotError::Closed: break;
    }
    return std::unexpected(TaskError{TaskError::Kind::Dropped, {}});
  }
  template <class Rep, class Period>
  Result wait_for(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    return wait_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(d), std::move(stop));
  }
  Result wait(std::stop_token stop = {}) { return wait_until(Clock::time_point::max(), std::move(stop)); }

 private:
  friend class ThreadPool;
  explicit Task(OneshotReceiver<Result> reply) : reply_(std::move(reply)) {}
  OneshotReceiver<Result> reply_;
};

class ThreadPool {
 public:
  // Starts `threads` workers (at least one), each named `name` (the OS keeps
  // 15 bytes of it).
  ThreadPool(std::string name, std::size_t threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Shuts down.
  ~ThreadPool();

  // Queues `job`. False (the job is dropped) after shutdown began.
  bool post(std::function<void()> job);

  // Queues `fn` and returns its join handle. After shutdown the task reports
  // `Dropped` at once.
  template <class F>
  auto spawn(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    using Result = typename Task<T>::Result;
    auto [tx, rx] = make_oneshot<Result>();
    auto shared_tx = std::make_shared<OneshotSender<Result>>(std::move(tx));
    post([fn = std::forward<F>(fn), shared_tx]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          shared_tx->send(std::monostate{});
        } else {
          shared_tx->send(fn());
        }
      } catch (const std::exception& e) {
        shared_tx->send(std::unexpected(TaskError{TaskError::Kind::Panicked, e.what()}));
      } catch (...) {
        shared_tx->send(std::unexpected(TaskError{TaskError::Kind::Panicked, "unknown exception"}));
      }
    });
    return Task<T>(std::move(rx));
  }

  // Stops taking jobs, drops the queued ones, waits for the running ones and
  // joins the threads. Idempotent.
  void shutdown();

  std::size_t size() const { return threads_.size(); }

 private:
  void run_worker();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vumo
