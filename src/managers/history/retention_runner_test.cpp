#include "managers/history/retention_runner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/thread.h"

namespace vumo::history {
namespace {

using namespace std::chrono_literals;
using Outcome = RetentionRunner::Outcome;

// A cleanup that notes each run (its thread and priority), holds a run
// until released, and answers what the test gives it for that run.
class ScriptedCleanup {
 public:
  struct Run {
    std::string thread;
    int priority = 0;
  };

  RetentionRunner::Cleanup cleanup() {
    return [this](std::stop_token stop) -> Outcome {
      std::unique_lock lock(mutex_);
      runs_.push_back({current_thread_name(), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))});
      const std::size_t run = runs_.size();
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return released_ >= run; });
      if (stop.stop_requested()) return std::unexpected(std::string("stopped"));
      return answers_.size() >= run ? answers_[run - 1] : Outcome{};
    };
  }
  // What the runs answer, in order (later runs succeed).
  void answer(std::vector<Outcome> answers) { answers_ = std::move(answers); }
  // Lets the held runs up to the `run`th go.
  void release(std::size_t run) {
    {
      std::lock_guard lock(mutex_);
      released_ = run;
    }
    changed_.notify_all();
  }
  bool wait_for_runs(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return runs_.size() >= count; });
  }
  std::vector<Run> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Run> runs_;
  std::size_t released_ = 0;
  std::vector<Outcome> answers_;
};

// The result a request was told, once it was.
class Told {
 public:
  RetentionRunner::Done done() {
    return [this](const Outcome& result) { promise_.set_value(result); };
  }
  Outcome result() {
    if (future_.wait_for(20s) != std::future_status::ready) return std::unexpected(std::string("never told"));
    return future_.get();
  }

 private:
  std::promise<Outcome> promise_;
  std::future<Outcome> future_ = promise_.get_future();
};

// One cleanup at a time, on the runner's own thread at a low CPU
// priority: the requests made while a run goes on share exactly one more
// run, and each request is told the result of the run that covered it.
TEST(RetentionRunner, RequestsDuringARunShareExactlyOneMoreRunOnTheCleanupThread) {
  ScriptedCleanup script;
  script.answer({std::unexpected(std::string("first run")), Outcome{}});
  RetentionRunner runner(script.cleanup());

  Told first;
  runner.request(first.done());  // returns at once: the run is held
  ASSERT_TRUE(script.wait_for_runs(1));
  std::vector<Told> meanwhile(3);
  for (auto& told : meanwhile) runner.request(told.done());

  script.release(1);
  EXPECT_EQ(first.result(), Outcome(std::unexpected(std::string("first run"))));
  ASSERT_TRUE(script.wait_for_runs(2));
  script.release(2);
  for (auto& told : meanwhile) EXPECT_TRUE(told.result());

  // Asked for again once idle: a run of its own, here waited for.
  script.release(3);
  EXPECT_TRUE(runner.run_and_wait());
  const auto runs = script.runs();
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& run : runs) {
    EXPECT_EQ(run.thread, "history-cleanup");
    EXPECT_EQ(run.priority, 10);
  }
}

// A runner that goes away stops the run in progress (its cleanup sees the
// stop) and tells the requests no run covered.
TEST(RetentionRunner, GoingAwayStopsTheRunAndTellsTheRequestsLeft) {
  ScriptedCleanup script;
  Told running, left;
  {
    RetentionRunner runner(script.cleanup());
    runner.request(running.done());
    ASSERT_TRUE(script.wait_for_runs(1));
    runner.request(left.done());
  }
  EXPECT_EQ(running.result(), Outcome(std::unexpected(std::string("stopped"))));
  EXPECT_EQ(left.result(), Outcome(std::unexpected(std::string("The history closed before its cleanup ran"))));
  EXPECT_EQ(script.runs().size(), 1u);
}

}  // namespace
}  // namespace vumo::history
