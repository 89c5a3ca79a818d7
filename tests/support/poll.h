// Polls a condition that another thread makes true, for tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vumo::testing {

// Checks `condition` every millisecond until it holds (true) or `limit`
// passes (false).
inline bool poll_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vumo::testing
