// Cancellation tokens shared between the code that starts work and the code
// doing it.
//
// A `CancelToken` is a cheap, copyable handle: every copy sees the same
// state. `child()` makes a token that is cancelled together with its parent
// (and can also be cancelled alone, leaving the parent untouched). Waits
// return early as soon as the token is cancelled. Built on std::stop_source,
// so `stop_token()` plugs into std::jthread and std::condition_variable_any.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace vumo {

// Keeps a callback registered on a token; dropping it unregisters the
// callback (waiting for it to finish if it is running on another thread).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  ~CancelRegistration() = default;

  // Unregisters now.
  void reset() { callback_.reset(); }

 private:
  friend class CancelToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
  std::unique_ptr<Callback> callback_;
};

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh token, not cancelled.
  CancelToken();

  void cancel() const;
  bool is_cancelled() const;

  // A new token cancelled whenever this one is; cancelling the child does
  // not cancel this token.
  CancelToken child() const;

  // Blocks until `deadline` or until the token is cancelled, whichever comes
  // first. Returns true when the token was cancelled.
  bool wait_until(Clock::time_point deadline) const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    return wait_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  // Runs `callback` once when the token is cancelled (at once, on this
  // thread, when it already is) unless the registration is dropped first.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  std::stop_token stop_token() const;

  // True when both handles share one state.
  bool same_as(const CancelToken& other) const { return state_ == other.state_; }

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vumo
