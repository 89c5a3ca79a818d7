/*
 * Runs queued jobs on a fixed set of threads. Posting adds to a queue under the mutex and wakes
 * one worker, which takes the oldest job and runs it unlocked. Shutdown sets the stop flag and
 * empties the queue under that same mutex, so each worker finishes its current job and then
 * leaves.
 */
#include "base/sync/thread_pool.h"

#include "base/sync/thread.h"

namespace vumo {

std::string TaskError::text() const {
  switch (kind) {
    case Kind::Panicked: return "task panicked: " + detail;
    case Kind::Dropped: return "task was dropped before it finished";
    case Kind::Timeout: return "timed out waiting for the task";
    case Kind::Cancelled: return "stopped waiting for the task";
  }
  return "task failed";
}

ThreadPool::ThreadPool(std::string name, std::size_t threads) {
  // With no worker, queued jobs would never run.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      set_current_thread_name(name);
      run_worker();
    });
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void ThreadPool::shutdown() {
  // Receives the queued jobs so that they are destroyed after the mutex is released: destructors
  // of their captures may run code that calls post().
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  // Dropping a queued job drops its reply sender: its task reports Dropped.
  dropped.clear();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ThreadPool::run_worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The wait ended with nothing queued, so stopping_ must be set.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A plain posted job that throws loses only itself, not the thread.
    try {
      job();
    } catch (...) {
    }
  }
}

}  // namespace vumo
