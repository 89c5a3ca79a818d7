// Time the machine spent suspended.
//
// The monotonic clock stops while the system sleeps; the boot-time clock
// keeps counting. Their difference is the total time spent suspended since
// boot, which lets a supervisor tell a system sleep from a stall: a wait
// that overran by the sleep shows as a jump of `suspended()`, not of the
// monotonic clock.
//
// Production code takes a `SuspendClock&` (normally
// `SystemSuspendClock::instance()`); tests hand it a `FakeSuspendClock` and
// call `suspend_for` to play a system sleep. Every function may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace vumo {

class SuspendClock {
 public:
  virtual ~SuspendClock() = default;
  // Total time spent suspended since boot (never decreases).
  virtual std::chrono::nanoseconds suspended() const = 0;
};

// CLOCK_BOOTTIME minus CLOCK_MONOTONIC.
class SystemSuspendClock final : public SuspendClock {
 public:
  static SystemSuspendClock& instance();
  std::chrono::nanoseconds suspended() const override;
};

class FakeSuspendClock final : public SuspendClock {
 public:
  std::chrono::nanoseconds suspended() const override { return std::chrono::nanoseconds(total_.load()); }
  // Plays a system sleep of `d`.
  void suspend_for(std::chrono::nanoseconds d) { total_.fetch_add(d.count()); }

 private:
  std::atomic<std::chrono::nanoseconds::rep> total_{0};
};

}  // namespace vumo
