// An in-memory keyboard for tests: records every event it sends, can be
// told to fail at a given event, and can play the focused application's
// answer to an event (`on_sent`). Whether a key is held, which window has
// the focus and whether another program holds the keyboard are what the
// test sets (`hold_keys`, `focus`, `grab_elsewhere`); whether other
// programs are kept out is what the code under test last asked
// (`others_out`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/keyboard.h"

namespace vumo::platform {

class FakeKeyboard final : public KeyboardSimulator {
 public:
  std::expected<void, std::string> send_batch(std::span<const KeyEvent> events, const BatchHooks& hooks) override {
    std::function<void(const KeyEvent&)> observer;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
      unread_from_.reset();
      stop_cause_ = StopCause::NotStopped;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      const KeyEvent& e = events[i];
      if (hooks.stopped && hooks.stopped()) {
        std::lock_guard lock(mutex_);
        unread_from_ = i;
        return std::unexpected(std::string("typing was stopped"));
      }
      std::optional<Wait> wait;
      {
        std::lock_guard lock(mutex_);
        if (wait_when_ && *wait_when_ == e) wait = wait_;
      }
      if (wait && hooks.waiting) hooks.waiting(*wait);
      // The batch looks at `stopped` while it waits, as a real one does.
      if (wait && hooks.stopped && hooks.stopped()) {
        std::lock_guard lock(mutex_);
        unread_from_ = i;
        return std::unexpected(std::string("typing was stopped"));
      }
      if (hooks.before_each) hooks.before_each(i);
      {
        std::lock_guard lock(mutex_);
        if (stopped_) return std::unexpected(std::string("typing was stopped"));
        if (fail_when_ && *fail_when_ == e) {
          stop_cause_ = fail_cause_;
          return std::unexpected(fail_error_);
        }
        sent_.push_back(e);
      }
      if (observer) observer(e);
    }
    std::lock_guard lock(mutex_);
    ++batches_;
    unread_ = hooks.unread;
    return {};
  }

  std::expected<bool, std::string> any_key_down() override {
    std::lock_guard lock(mutex_);
    ++key_state_reads_;
    if (!key_script_.empty()) {
      const bool down = key_script_.front();
      key_script_.erase(key_script_.begin());
      return down;
    }
    return held_;
  }
  void keep_others_out() override {
    std::lock_guard lock(mutex_);
    others_out_ = true;
  }
  void let_others_in() override {
    std::lock_guard lock(mutex_);
    others_out_ = false;
  }
  bool others_out() const {
    std::lock_guard lock(mutex_);
    return others_out_;
  }

  std::optional<std::uint64_t> focused_window() override {
    std::lock_guard lock(mutex_);
    return focus_;
  }

  bool keyboard_grabbed_elsewhere() override {
    std::lock_guard lock(mutex_);
    if (grabbed_elsewhere_ <= 0) return false;
    if (grabbed_elsewhere_ != kGrabbedForGood) --grabbed_elsewhere_;
    return true;
  }
  // Another program holds the keyboard (for good, or for the next `looks`
  // looks at it).
  static constexpr int kGrabbedForGood = 1 << 30;
  void grab_elsewhere(int looks = kGrabbedForGood) {
    std::lock_guard lock(mutex_);
    grabbed_elsewhere_ = looks;
  }

  std::optional<std::size_t> unread_from() const override {
    std::lock_guard lock(mutex_);
    return unread_from_;
  }

  StopCause stop_cause() const override {
    std::lock_guard lock(mutex_);
    return stop_cause_;
  }

  // Every event from now on fails, as for a real keyboard.
  void stop_sending() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Keys held (true) until released; `reads` > 0 holds them for that many
  // reads of the key state only.
  void hold_keys(bool held, int reads = 0) {
    std::lock_guard lock(mutex_);
    held_ = held;
    key_script_.assign(static_cast<std::size_t>(std::max(reads, 0)), true);
  }
  // The answers of the next reads of the key state, in order; then `held`.
  void script_keys(std::vector<bool> reads, bool held = false) {
    std::lock_guard lock(mutex_);
    held_ = held;
    key_script_ = std::move(reads);
  }
  std::size_t key_state_reads() const {
    std::lock_guard lock(mutex_);
    return key_state_reads_;
  }
  void focus(std::optional<std::uint64_t> window) {
    std::lock_guard lock(mutex_);
    focus_ = window;
  }

  // Called after each sent event, outside the keyboard's lock: what the
  // focused application does when the event reaches it.
  void on_sent(std::function<void(const KeyEvent&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }

  // Every later event equal to `event` fails with `error` (and is not
  // recorded), the batch stopped by `cause`.
  void fail_on(KeyEvent event, std::string error, StopCause cause = StopCause::NotStopped) {
    std::lock_guard lock(mutex_);
    fail_when_ = event;
    fail_error_ = std::move(error);
    fail_cause_ = cause;
  }

  // Before every later event equal to `event`, the batch waits for `wait`
  // (`BatchHooks::waiting` is told), then sends it.
  void wait_before(KeyEvent event, Wait wait) {
    std::lock_guard lock(mutex_);
    wait_when_ = event;
    wait_ = wait;
  }

  std::vector<KeyEvent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // What the last batch that went out whole gave to be told should its
  // window not read it all (`BatchHooks::unread`), for a test to call as
  // the keyboard would later.
  std::function<void()> unread_hook() const {
    std::lock_guard lock(mutex_);
    return unread_;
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
  std::function<void(const KeyEvent&)> observer_;
  std::function<void()> unread_;
  std::optional<KeyEvent> fail_when_;
  std::string fail_error_;
  StopCause fail_cause_ = StopCause::NotStopped;
  std::optional<KeyEvent> wait_when_;
  Wait wait_ = Wait::Grab;
  StopCause stop_cause_ = StopCause::NotStopped;
  bool held_ = false;
  std::vector<bool> key_script_;
  std::size_t key_state_reads_ = 0;
  bool others_out_ = false;
  int grabbed_elsewhere_ = 0;
  bool stopped_ = false;
  std::optional<std::size_t> unread_from_;  // of the last batch, when a cancel stopped it
  std::optional<std::uint64_t> focus_ = 1;
};

}  // namespace vumo::platform
