// A channel for exactly one reply.
//
//   auto [reply_tx, reply_rx] = vumo::make_oneshot<Result>();
//   worker.post([tx = std::move(reply_tx)]() mutable { tx.send(compute()); });
//   auto result = reply_rx.wait_until(deadline);   // Timeout / Closed / value
//
// Dropping the sender without sending closes the channel: the receiver sees
// `OneshotError::Closed` at once instead of waiting for its deadline.
//
// Thread safety: sender and receiver may live on different threads; each is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vumo {

enum class OneshotError {
  Timeout,    // the deadline passed before a reply came
  Closed,     // the sender was dropped without replying (or the reply was taken)
  Cancelled,  // the stop token given to the wait was triggered
};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(); }

  // Delivers the reply. Returns false when the receiver is gone or a reply
  // was already sent.
  bool send(T value) {
    if (!state_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive) {
        state_->value.emplace(std::move(value));
        delivered = true;
      }
      state_->sender_done = true;
    }
    state_->ready.notify_all();
    state_.reset();
    return delivered;
  }

  // True while the receiver still waits for the reply.
  bool is_connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void finish() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_done = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // Waits for the reply until `deadline`, or until `stop` is triggered.
  std::expected<T, OneshotError> wait_until(Clock::time_point deadline, std::stop_token stop = {}) {
    if (!state_) return std::unexpected(OneshotError::Closed);
    std::unique_lock lock(state_->mutex);
    auto done = [&] { return state_->sender_done; };
    if (deadline == Clock::time_point::max()) {
      state_->ready.wait(lock, stop, done);
    } else {
      state_->ready.wait_until(lock, stop, deadline, done);
    }
    return take(lock, stop);
  }

  template <class Rep, class Period>
  std::expected<T, OneshotError> wait_for(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    return wait_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(d), std::move(stop));
  }

  // Waits without a deadline.
  std::expected<T, OneshotError> wait(std::stop_token stop = {}) {
    return wait_until(Clock::time_point::max(), std::move(stop));
  }

  // The reply if it has come; Timeout when it has not come yet.
  std::expected<T, OneshotError> try_recv() {
    if (!state_) return std::unexpected(OneshotError::Closed);
    std::unique_lock lock(state_->mutex);
    return take(lock, {});
  }

  // Tells the sender nobody waits any more.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  std::expected<T, OneshotError> take(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      lock.unlock();
      close();
      return value;
    }
    if (state_->sender_done) return std::unexpected(OneshotError::Closed);
    if (stop.stop_requested()) return std::unexpected(OneshotError::Cancelled);
    return std::unexpected(OneshotError::Timeout);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vumo
