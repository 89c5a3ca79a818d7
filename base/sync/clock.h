// An injectable clock, so that code with time limits can be tested without
// waiting.
//
// Production code takes a `Clock&` (normally `SystemClock::instance()`);
// tests hand it a `FakeClock`, whose time moves only when the test calls
// `advance()`. Sleeps on a fake clock end exactly when the test moves the
// clock past their deadline, or when their token is cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/sync/cancel.h"

namespace vumo {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and measuring.
  virtual time_point now() const = 0;
  // Wall-clock time, for time stamps shown or stored.
  virtual std::chrono::system_clock::time_point system_now() const = 0;

  // Blocks until `deadline` or until `cancel` is cancelled. Returns true when
  // the deadline was reached, false when cancelled first.
  virtual bool sleep_until(time_point deadline, const CancelToken& cancel) = 0;

  bool sleep_for(duration d, const CancelToken& cancel) { return sleep_until(now() + d, cancel); }
};

class SystemClock final : public Clock {
 public:
  static SystemClock& instance();

  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  bool sleep_until(time_point deadline, const CancelToken& cancel) override;
};

// A clock for tests. Starts at an arbitrary fixed point (steady time 1000 s,
// system time 2024-01-01T00:00:00Z) and moves only through `advance`/`set`.
class FakeClock final : public Clock {
 public:
  FakeClock();

  time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  bool sleep_until(time_point deadline, const CancelToken& cancel) override;

  // Moves both times forward by `d` and wakes every sleeper whose deadline
  // has been reached.
  void advance(duration d);

  // Number of threads currently blocked in `sleep_until`.
  std::size_t sleepers() const;

  // Blocks until at least `n` threads sleep on this clock, so a test can
  // advance only once the code under test is waiting. Gives up after
  // `limit` of real time and returns false.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  time_point now_;
  std::chrono::system_clock::time_point system_now_;
  std::size_t sleepers_ = 0;
};

}  // namespace vumo
