// Posting work to the application's main (user-interface) thread.
//
// Code running on worker threads hands closures to a `MainThread`; the
// desktop shell implements it on top of its event loop, and tests use
// `ManualMainThread`, which runs nothing until the test calls
// `run_pending()`.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vumo {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `task` to run on the main thread, after the tasks posted before it.
  virtual void post(std::function<void()> task) = 0;
};

class ManualMainThread final : public MainThread {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }

  // Runs, in order, the tasks queued so far (including tasks that those
  // tasks post, until the queue is empty); returns how many ran.
  std::size_t run_pending() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace vumo
