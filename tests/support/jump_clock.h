// A clock whose sleeps return at once, moving its time forward by the slept
// duration; it records every sleep. For code under test whose fixed waits
// matter only in their length and order, not in real time.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/sync/clock.h"

namespace vumo::testing {

class JumpClock final : public Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'704'067'200)) + (now() - time_point());
  }
  bool sleep_until(time_point deadline, const CancelToken&) override {
    std::lock_guard lock(mutex_);
    if (deadline > now_) {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
      now_ = deadline;
    }
    return true;
  }
  // Every sleep so far, in order.
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_{std::chrono::seconds(1000)};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace vumo::testing
