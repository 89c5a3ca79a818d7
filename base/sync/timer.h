// One-shot timers on an injectable clock.
//
//   vumo::Timer limit(clock, clock.now() + 60s, [token] { token.cancel(); });
//   ... work that watches `token` ...
//   if (limit.fired()) report_time_out();
//
// The callback runs once, on the timer's own short-lived thread, when the
// clock reaches the deadline, unless the timer was cancelled or destroyed
// first. On a `FakeClock` it fires when the test advances the clock past the
// deadline.
//
// Thread safety: every member may be called from any thread except that the
// destructor and `cancel` must not be called from inside the callback.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "base/sync/cancel.h"
#include "base/sync/clock.h"

namespace vumo {

class Timer {
 public:
  Timer(Clock& clock, Clock::time_point deadline, std::function<void()> callback);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Cancels the timer and waits for its thread (and a running callback).
  ~Timer();

  // The callback will not run unless it already began.
  void cancel();
  // True once the callback has run to its end.
  bool fired() const { return fired_.load(); }
  // Blocks until the timer fired (true) or was cancelled (false).
  bool wait() const;

 private:
  CancelToken stop_;
  CancelToken done_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace vumo
