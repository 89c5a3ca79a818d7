/*
 * Builds cancellation from shared stop sources. Copies of a token share one State; a child gets
 * its own, linked by a stop callback to its parent's source. Requests therefore travel from parent
 * to child, never back up.
 */
#include "base/sync/cancel.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vumo {

struct CancelToken::State {
  struct ForwardStop {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };

  std::stop_source source;
  // Forwards the parent's cancellation to `source`; destroyed with this
  // state, which unregisters it from the parent.
  std::optional<std::stop_callback<ForwardStop>> parent_link;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool CancelToken::is_cancelled() const { return state_->source.stop_requested(); }

CancelToken CancelToken::child() const {
  auto child = std::make_shared<State>();
  // With an already cancelled parent, the callback runs inside emplace, so the child is returned
  // cancelled.
  child->parent_link.emplace(state_->source.get_token(), State::ForwardStop{child->source});
  return CancelToken(std::move(child));
}

bool CancelToken::wait_until(Clock::time_point deadline) const {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  std::stop_token token = state_->source.get_token();
  // The predicate stays false, so spurious wakeups resume the wait; a stop request or the deadline
  // ends it.
  cv.wait_until(lock, token, deadline, [] { return false; });
  return token.stop_requested();
}

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
  return CancelRegistration(std::make_unique<CancelRegistration::Callback>(
      state_->source.get_token(), std::move(callback)));
}

std::stop_token CancelToken::stop_token() const { return state_->source.get_token(); }

}  // namespace vumo
