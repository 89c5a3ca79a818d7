#include "base/sync/suspend_clock.h"

#include <time.h>

#include <algorithm>

namespace vumo {

namespace {
std::chrono::nanoseconds read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

SystemSuspendClock& SystemSuspendClock::instance() {
  static SystemSuspendClock clock;
  return clock;
}

std::chrono::nanoseconds SystemSuspendClock::suspended() const {
  // The two readings are a few hundred nanoseconds apart; that noise is
  // far below any bound a supervisor compares the result with.
  const auto mono = read(CLOCK_MONOTONIC);
  const auto boot = read(CLOCK_BOOTTIME);
  return std::max(std::chrono::nanoseconds::zero(), boot - mono);
}

}  // namespace vumo
