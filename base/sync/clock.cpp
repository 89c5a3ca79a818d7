/*
 * Supplies real time and manually advanced time behind one interface. The fake clock keeps its
 * times and sleeper count under one mutex. Its single condition variable serves both sleepers and
 * threads counting them, so each change wakes all to recheck their predicates.
 */
#include "base/sync/clock.h"

namespace vumo {

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

bool SystemClock::sleep_until(time_point deadline, const CancelToken& cancel) {
  return !cancel.wait_until(deadline);
}

FakeClock::FakeClock()
    : now_(time_point(std::chrono::seconds(1000))),
      system_now_(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200))) {}

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_now_;
}

bool FakeClock::sleep_until(time_point deadline, const CancelToken& cancel) {
  std::unique_lock lock(mutex_);
  // The lock is held from here until the wait releases it, so whoever sees the new count can
  // advance without this sleeper missing it.
  ++sleepers_;
  changed_.notify_all();
  bool reached = changed_.wait(lock, cancel.stop_token(), [&] { return now_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return reached;
}

void FakeClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  changed_.notify_all();
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

}  // namespace vumo
