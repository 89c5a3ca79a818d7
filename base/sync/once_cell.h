// A process-wide value that is filled at most once.
//
// The first `get_or_init` (or `set`) on any thread fills the cell while later
// callers of `get_or_init` wait for it; `get` never waits and answers nullptr
// while the cell is still empty. After filling, reads take no lock.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace vumo {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or nullptr while the cell is empty.
  const T* get() const {
    return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // Fills the cell with `value` unless it is already filled; returns whether
  // this call filled it (a value arriving second is dropped).
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      filled_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }

  // The value, filling the cell with `init()` first when it is empty.
  template <class F>
  const T& get_or_init(F&& init) {
    std::call_once(once_, [&] {
      value_.emplace(std::forward<F>(init)());
      filled_.store(true, std::memory_order_release);
    });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

}  // namespace vumo
