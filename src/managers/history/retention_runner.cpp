/*
 * Runs a cleanup function on a background thread started by the first request and passes the
 * outcome to the waiting callbacks. Requests queue under a mutex, and the thread takes the whole
 * queue before a run, so those arriving during one run share the next. Destruction stops the
 * thread and answers whatever is still queued with an error.
 */
#include "managers/history/retention_runner.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/log/log.h"
#include "base/sync/oneshot.h"
#include "base/sync/thread.h"
#include "managers/history/history_internal.h"

namespace vumo::history {
namespace {

constexpr std::string_view kNoRun = "The history closed before its cleanup ran";

// One run; a failure that escapes it ends that run, not the thread.
RetentionRunner::Outcome run_once(const RetentionRunner::Cleanup& cleanup, std::stop_token stop) {
  try {
    return cleanup(std::move(stop));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("The cleanup failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("The cleanup failed"));
  }
}

}  // namespace

RetentionRunner::~RetentionRunner() {
  // Joining first means the thread no longer touches the queue, so it is read below without the
  // lock.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  for (auto& done : next_) done(std::unexpected(std::string(kNoRun)));
}

void RetentionRunner::request(Done done) {
  if (!done) done = [](const Outcome&) {};
  std::unique_lock lock(mutex_);
  next_.push_back(std::move(done));
  // Checked under the lock, so two first requests cannot both start a thread.
  if (thread_.joinable()) {
    wake_.notify_one();
    return;
  }
  try {
    thread_ = spawn_named("history-cleanup", [this](std::stop_token stop) { serve(std::move(stop)); });
  } catch (const std::system_error& e) {
    // Without a thread of its own the cleanup runs on the caller's.
    log::warn(kLogTarget, "Failed to start the cleanup thread ({}); cleaning up on this one", e.what());
    auto covered = std::exchange(next_, {});
    // Released before the run, so that a callback may call request() again without deadlocking.
    lock.unlock();
    const auto result = run_once(cleanup_, {});
    for (auto& waiting : covered) waiting(result);
  }
}

RetentionRunner::Outcome RetentionRunner::run_and_wait() {
  auto [tx, rx] = make_oneshot<Outcome>();
  auto reply = std::make_shared<OneshotSender<Outcome>>(std::move(tx));
  request([reply](const Outcome& result) { reply->send(result); });
  auto result = rx.wait();
  if (!result) return std::unexpected(std::string(kNoRun));
  return std::move(*result);
}

void RetentionRunner::serve(std::stop_token stop) {
  if (auto lowered = lower_current_thread_priority(); !lowered)
    log::debug(kLogTarget, "The cleanup thread keeps its priority: {}", lowered.error());
  for (;;) {
    std::vector<Done> covered;
    {
      std::unique_lock lock(mutex_);
      // The wait also returns true when stop is requested while requests are queued; the second
      // test leaves those to the destructor.
      if (!wake_.wait(lock, stop, [this] { return !next_.empty(); }) || stop.stop_requested()) return;
      // Taken before the run starts: a request made during it may concern changes the run has
      // already passed.
      covered = std::exchange(next_, {});
    }
    const auto result = run_once(cleanup_, stop);
    for (auto& done : covered) done(result);
  }
}

}  // namespace vumo::history
