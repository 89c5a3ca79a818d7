// An in-memory keyboard for tests: records every event it sends and can be
// told to fail at a given event.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/keyboard.h"

namespace vumo::platform {

class FakeKeyboard final : public KeyboardSimulator {
 public:
  std::expected<void, std::string> send(std::span<const KeyEvent> events) override {
    std::lock_guard lock(mutex_);
    for (const KeyEvent& e : events) {
      if (fail_when_ && *fail_when_ == e) {
        return std::unexpected(fail_error_);
      }
      sent_.push_back(e);
    }
    ++batches_;
    return {};
  }

  // Every later event equal to `event` fails with `error` (and is not recorded).
  void fail_on(KeyEvent event, std::string error) {
    std::lock_guard lock(mutex_);
    fail_when_ = event;
    fail_error_ = std::move(error);
  }

  std::vector<KeyEvent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    batches_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<KeyEvent> sent_;
  std::size_t batches_ = 0;
  std::optional<KeyEvent> fail_when_;
  std::string fail_error_;
};

}  // namespace vumo::platform
