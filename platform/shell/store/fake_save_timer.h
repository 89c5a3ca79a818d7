// A save timer that fires only when a test says so.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/shell/store/store.h"

namespace vumo::store {

class ManualSaveTimer final : public SaveTimer {
 public:
  explicit ManualSaveTimer(std::function<void()> fire) : fire_(std::move(fire)) {}
  void arm(std::chrono::milliseconds delay) override {
    std::lock_guard lock(mutex_);
    armed_ = delay;
  }
  void disarm() override {
    std::lock_guard lock(mutex_);
    armed_.reset();
  }
  // The delay of the pending call, if one is pending.
  std::optional<std::chrono::milliseconds> armed() const {
    std::lock_guard lock(mutex_);
    return armed_;
  }
  // Runs the pending call as if its delay had passed; false when none is pending.
  bool fire() {
    {
      std::lock_guard lock(mutex_);
      if (!armed_) return false;
      armed_.reset();
    }
    fire_();
    return true;
  }

 private:
  std::function<void()> fire_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::milliseconds> armed_;
};

// Store options whose timers are `ManualSaveTimer`s, kept in `timers` in
// the order the stores were created.
struct ManualTimers {
  std::shared_ptr<std::vector<ManualSaveTimer*>> timers = std::make_shared<std::vector<ManualSaveTimer*>>();
  SaveTimerFactory factory() {
    return [timers = timers](std::function<void()> fire) {
      auto timer = std::make_unique<ManualSaveTimer>(std::move(fire));
      timers->push_back(timer.get());
      return timer;
    };
  }
};

}  // namespace vumo::store
