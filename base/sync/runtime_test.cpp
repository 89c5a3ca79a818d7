/*
 * Exercises work that runs away from the calling thread: pool jobs that hand back a value or a
 * TaskError through a waitable handle, and timers that call back at a clock's deadline. The pool
 * tests use real threads and order them with cancel tokens. The timer test moves a fake clock by
 * hand, so its minute takes no real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/sync/clock.h"
#include "base/sync/thread.h"
#include "base/sync/thread_pool.h"
#include "base/sync/timer.h"

namespace vumo {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, TasksReturnValuesOnNamedThreadsAndThrowingJobsBecomeErrors) {
  ThreadPool pool("pool-test", 2);
  auto name = pool.spawn([] { return current_thread_name(); });
  auto value = pool.spawn([] { return 42; });
  auto thrown = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  auto nothing = pool.spawn([] {});

  EXPECT_EQ(name.wait(), "pool-test");
  EXPECT_EQ(value.wait(), 42);
  auto failed = thrown.wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TaskError::Kind::Panicked);
  EXPECT_EQ(failed.error().text(), "task panicked: boom");
  // A void job has no value to compare, so success is just a result that tests true.
  EXPECT_TRUE(nothing.wait());
  // The thread that ran the throwing job is still serving.
  EXPECT_EQ(pool.spawn([] { return 7; }).wait(), 7);
}

TEST(ThreadPool, WaitsGiveUpWithoutStoppingTheJobAndShutdownDropsQueuedJobs) {
  ThreadPool pool("pool-test", 1);
  // Both tokens serve as gates: the job opens `started`, then blocks until the test opens
  // `release`.
  CancelToken started;
  CancelToken release;
  std::atomic<bool> finished{false};
  auto slow = pool.spawn([&] {
    started.cancel();
    release.wait_for(10s);
    finished = true;
  });
  auto queued = pool.spawn([] { return 1; });

  auto early = slow.wait_for(5ms);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, TaskError::Kind::Timeout);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(slow.wait(stop.get_token()).error().kind, TaskError::Kind::Cancelled);

  // Shutdown drops jobs still queued, so the slow one must be running first.
  ASSERT_TRUE(started.wait_for(10s));
  // Shutdown waits for the running job, so it needs its own thread while this one opens `release`.
  std::thread closer([&] { pool.shutdown(); });
  release.cancel();
  closer.join();
  EXPECT_TRUE(finished);  // the running job finished before shutdown returned
  auto dropped = queued.wait();
  // Either it ran before shutdown took the queue, or it was dropped.
  if (!dropped) {
    EXPECT_EQ(dropped.error().kind, TaskError::Kind::Dropped);
  }
  EXPECT_FALSE(pool.post([] {}));
  EXPECT_EQ(pool.spawn([] { return 2; }).wait().error().kind, TaskError::Kind::Dropped);
}

TEST(Timer, FiresWhenTheFakeClockReachesItsDeadlineAndNotWhenCancelled) {
  FakeClock clock;
  std::atomic<int> calls{0};
  Timer timer(clock, clock.now() + 60s, [&] { ++calls; });
  Timer cancelled(clock, clock.now() + 60s, [&] { calls += 100; });
  // Makes sure both timers are asleep on the clock before one is cancelled and time moves.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  cancelled.cancel();
  EXPECT_FALSE(cancelled.wait());

  clock.advance(59s);
  EXPECT_FALSE(timer.fired());
  clock.advance(1s);
  EXPECT_TRUE(timer.wait());
  EXPECT_TRUE(timer.fired());
  // A callback from the cancelled timer would have made this 101.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace vumo
