/*
 * Waits on its own thread until the deadline or a cancel, runs the callback only in the first
 * case, then signals completion.
 */
#include "base/sync/timer.h"

#include <utility>

#include "base/sync/thread.h"

namespace vumo {

Timer::Timer(Clock& clock, Clock::time_point deadline, std::function<void()> callback) {
  thread_ = std::thread([this, &clock, deadline, callback = std::move(callback)] {
    set_current_thread_name("timer");
    if (clock.sleep_until(deadline, stop_) && !stop_.is_cancelled()) {
      callback();
      fired_ = true;
    }
    // Signalled on both paths and after fired_ is set, so wait() reads the final outcome.
    done_.cancel();
  });
}

Timer::~Timer() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void Timer::cancel() { stop_.cancel(); }

bool Timer::wait() const {
  while (!done_.wait_for(std::chrono::hours(1))) {
  }
  return fired_.load();
}

}  // namespace vumo
