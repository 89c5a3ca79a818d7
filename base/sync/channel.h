// Unbounded many-to-one channel.
//
//   auto [tx, rx] = vumo::make_channel<Job>();
//   tx.send(job);                  // false once the receiver is gone
//   while (auto job = rx.recv()) { ... }   // ends when every sender is gone
//
// Senders are copyable (each copy counts as a sender); the receiver is
// move-only. The channel disconnects when the last sender is dropped or
// closed (the receiver still drains what was queued) or when the receiver is
// dropped or closed (later sends fail and give the value back to nobody).
//
// Thread safety: senders may be used from any threads; the receiver from one
// thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vumo {

enum class RecvError {
  Empty,         // try_recv: nothing queued, senders remain
  Timeout,       // recv_until: the deadline passed with nothing queued
  Disconnected,  // nothing queued and every sender is gone
  Cancelled,     // the stop token given to recv_until was triggered
};

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { acquire(); }
  Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      acquire();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`. Returns false (dropping the value) when the receiver is
  // gone or this sender was closed.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  // True while the receiver exists.
  bool is_connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  // Gives up this sender now, as if it were dropped.
  void close() { release(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Next value, waiting as long as it takes; nullopt once every sender is
  // gone and the queue is empty.
  std::optional<T> recv() {
    auto r = recv_until(Clock::time_point::max());
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Next value, waiting until `deadline` at most; also returns early when
  // `stop` is triggered.
  std::expected<T, RecvError> recv_until(Clock::time_point deadline, std::stop_token stop = {}) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
    if (deadline == Clock::time_point::max()) {
      state_->ready.wait(lock, stop, ready);
    } else {
      state_->ready.wait_until(lock, stop, deadline, ready);
    }
    if (!state_->queue.empty()) return pop();
    if (state_->senders == 0) return std::unexpected(RecvError::Disconnected);
    if (stop.stop_requested()) return std::unexpected(RecvError::Cancelled);
    return std::unexpected(RecvError::Timeout);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    return recv_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(d), std::move(stop));
  }

  // Next value if one is queued, without waiting.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) return pop();
    if (state_->senders == 0) return std::unexpected(RecvError::Disconnected);
    return std::unexpected(RecvError::Empty);
  }

  // Refuses further sends and drops what is queued.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<T, RecvError> pop() {
    // Built in place in the result: a local moved into it once more made
    // GCC 12 warn that the value might be read uninitialised.
    std::expected<T, RecvError> value(std::in_place, std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vumo
