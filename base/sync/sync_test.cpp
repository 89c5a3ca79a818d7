/*
 * Tests the means by which threads signal and pass work to each other: cancel tokens, channels,
 * one-reply channels, clocks, named threads and a hand-run main-thread queue. Waits that must end
 * early get a deadline an hour away, so a pass shows that the expected event woke them. Timeout
 * cases use deadlines already past and return without a real delay. Helper jthreads are declared
 * after the objects they refer to, so they are joined before those objects are destroyed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/cancel.h"
#include "base/sync/channel.h"
#include "base/sync/clock.h"
#include "base/sync/main_thread.h"
#include "base/sync/oneshot.h"
#include "base/sync/thread.h"

namespace vumo {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A deadline no test should ever reach: waits that end must end for another
// reason.
Steady::time_point far_future() { return Steady::now() + 1h; }

TEST(CancelToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();

  // Cancels the middle of the tree: it must reach the grandchild below, but neither the root above
  // nor the sibling beside it.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made from an already cancelled token starts cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancelToken, ChildOutlivesEveryHandleOfItsParent) {
  CancelToken child;
  {
    // The only handle to the parent ends with this block; the child must stay usable and must not
    // count that as a cancel.
    CancelToken parent;
    child = parent.child();
  }
  EXPECT_FALSE(child.is_cancelled());
  CancelToken copy = child;
  copy.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(copy.same_as(child));
}

TEST(CancelToken, WaitEndsAtTheDeadlineOrEarlyOnCancel) {
  CancelToken token;
  // False means the deadline passed without a cancel; true means the token was cancelled.
  EXPECT_FALSE(token.wait_until(Steady::now() - 1s));
  EXPECT_FALSE(token.wait_for(0ms));

  // The cancel may land before or during the wait, and both must give true.
  std::jthread canceller([&] { token.cancel(); });
  EXPECT_TRUE(token.wait_until(far_future()));

  CancelToken parent;
  CancelToken child = parent.child();
  // The wait is on the child, so the parent's cancel has to wake sleepers further down, not just
  // mark them cancelled.
  std::jthread parent_canceller([&] { parent.cancel(); });
  EXPECT_TRUE(child.wait_until(far_future()));
}

TEST(CancelToken, CallbacksRunOnceAndNotAfterTheirRegistrationIsDropped) {
  CancelToken token;
  int ran = 0, dropped_ran = 0;
  // The registration has to be held in a variable: once it is destroyed the callback no longer
  // runs, as `dropped` shows.
  CancelRegistration kept = token.on_cancel([&] { ++ran; });
  {
    CancelRegistration dropped = token.on_cancel([&] { ++dropped_ran; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped_ran, 0);

  int late = 0;
  CancelRegistration after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(Channel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each producer owns a copy of the sender, which goes away with its thread's closure.
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(p * 1000 + i)));
    });
  }
  // The test's own sender must go too, or the receive loop below would never see the channel end.
  tx.close();
  EXPECT_FALSE(tx.send(std::make_unique<int>(-1)));  // a closed sender sends nothing

  // Starts at -1 so that each producer's first item, 0, already counts as an increase.
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    // Undoes the producers' encoding: 2037 is item 37 of producer 2. Items stay below 1000, so
    // producers cannot be confused.
    int p = **v / 1000, i = **v % 1000;
    EXPECT_GT(i, last[p]) << "values of one sender arrive in order";
    last[p] = i;
    ++count;
  }
  EXPECT_EQ(count, 400);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, QueuedValuesOutliveTheirSenders) {
  auto [tx, rx] = make_channel<std::string>();
  tx.send("a");
  tx.send("b");
  { auto moved = std::move(tx); }
  // The sender is gone by now, yet both strings still arrive; Disconnected is reported only once
  // the queue is empty.
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.recv_until(far_future()).value(), "b");
  EXPECT_EQ(rx.recv_until(far_future()).error(), RecvError::Disconnected);
}

TEST(Channel, ReportsEmptyTimeoutAndCancel) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_until(Steady::now() - 1ms).error(), RecvError::Timeout);

  CancelToken cancel;
  std::jthread canceller([&] { cancel.cancel(); });
  EXPECT_EQ(rx.recv_until(far_future(), cancel.stop_token()).error(), RecvError::Cancelled);

  std::jthread sender([&tx] { tx.send(7); });
  // The earlier timeout and cancel have not used up the channel: a later receive still gets its
  // value.
  EXPECT_EQ(rx.recv_until(far_future()).value(), 7);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.is_connected());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.is_connected());
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderLeaves) {
  auto [tx, rx] = make_channel<int>();
  // Moving the sender leaves the thread with the only one. A copy kept here would leave the
  // receive below blocked forever.
  std::jthread dropper([tx = std::move(tx)]() mutable { tx.close(); });
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Oneshot, DeliversOneReplyAcrossThreads) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<std::string>>();
  // The lambda is mutable because `send` changes the sender: it lets go of the shared state after
  // the one reply.
  std::jthread replier([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("done")));
  });
  auto reply = rx.wait_until(far_future());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(**reply, "done");
  // Taking the reply dropped the receiver's state, so a second wait answers Closed without looking
  // at its deadline.
  EXPECT_EQ(rx.wait_until(far_future()).error(), OneshotError::Closed);
}

TEST(Oneshot, DroppedSenderClosesWithoutWaitingForTheDeadline) {
  auto [tx, rx] = make_oneshot<int>();
  // Moving the sender into a local destroys it inside the thread, and its destructor marks the
  // channel done and wakes the receiver.
  std::jthread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(rx.wait_until(far_future()).error(), OneshotError::Closed);
}

TEST(Oneshot, TimesOutCancelsAndRefusesLateReplies) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.wait_until(Steady::now() - 1ms).error(), OneshotError::Timeout);
  // There is no separate error for "not yet": a poll that finds nothing while the sender lives
  // reports Timeout.
  EXPECT_EQ(rx.try_recv().error(), OneshotError::Timeout);

  CancelToken cancel;
  std::jthread canceller([&] { cancel.cancel(); });
  EXPECT_EQ(rx.wait_until(far_future(), cancel.stop_token()).error(), OneshotError::Cancelled);

  // Neither a timeout nor a cancelled wait closes the receiver; only `close`, its destruction,
  // being assigned over or taking the reply does.
  EXPECT_TRUE(tx.is_connected());
  rx.close();
  EXPECT_FALSE(tx.is_connected());
  EXPECT_FALSE(tx.send(5));
}

TEST(FakeClock, SleepersWakeExactlyWhenTheClockPassesTheirDeadline) {
  FakeClock clock;
  auto start = clock.now();
  auto system_start = clock.system_now();
  std::atomic<int> woke{0};
  std::atomic<bool> reached{false};
  std::jthread sleeper([&] {
    reached = clock.sleep_until(start + 5s, CancelToken());
    woke = 1;
  });
  // The sleeper must be parked before time moves, or the count of one below could fail.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // One millisecond short of the five seconds, so nobody may wake yet.
  clock.advance(4999ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(clock.now() - start, 5s);
  EXPECT_EQ(clock.system_now() - system_start, 5s);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, CancelWakesASleeperBeforeItsDeadline) {
  FakeClock clock;
  CancelToken cancel;
  // Starts true, so the false checked below must have come from the sleep itself.
  std::atomic<bool> reached{true};
  std::jthread sleeper([&] { reached = clock.sleep_for(1h, cancel); });
  // Ensures the cancel meets a thread already asleep, not one that has yet to call `sleep_for`.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  cancel.cancel();
  sleeper.join();
  EXPECT_FALSE(reached);
  // A deadline already reached returns at once.
  EXPECT_TRUE(clock.sleep_until(clock.now(), CancelToken()));
}

TEST(SystemClock, SleepEndsAtOnceForAPastDeadlineOrACancelledToken) {
  auto& clock = SystemClock::instance();
  // True means the deadline was reached, false that the token cut the sleep short.
  EXPECT_TRUE(clock.sleep_until(clock.now() - 1s, CancelToken()));
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(clock.sleep_for(1h, cancelled));
}

TEST(NamedThread, TruncatesToFifteenBytesWithoutSplittingCharacters) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"worker", "worker"},
           {"exactly15bytes!", "exactly15bytes!"},
           {"transcription-worker", "transcription-w"},
           // "é" is two bytes at offsets 14..15: it is dropped whole.
           {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
       }) {
    EXPECT_EQ(os_thread_name(c.in), c.out) << c.in;
  }
}

TEST(NamedThread, RunsWithItsNameAndGetsAStopToken) {
  std::string seen;
  // The temporary thread is joined in the same statement, so `seen` is complete before it is read.
  spawn_named("model-download-worker", [&] { seen = current_thread_name(); }).join();
  EXPECT_EQ(seen, "model-download-");

  std::atomic<bool> stopped{false};
  {
    auto t = spawn_named("stopper", [&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is never true and nobody notifies, so only the stop request can end this
      // wait.
      cv.wait(lock, stop, [] { return false; });
      stopped = stop.stop_requested();
    });
  }  // the jthread requests stop, then joins
  EXPECT_TRUE(stopped);
}

// The lowered priority is the calling thread's alone: the process's other
// threads (the one that started it among them) keep theirs.
TEST(NamedThread, ALoweredPriorityIsTheCallingThreadsAlone) {
  // On Linux, PRIO_PROCESS with a thread id reads the nice value of that one thread.
  const auto nice_of_this_thread = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
  const int before = nice_of_this_thread();
  int lowered = 0;
  std::thread([&] {
    // A failed ASSERT leaves only this lambda; `lowered` then stays 0 and the check after the join
    // fails as well.
    ASSERT_TRUE(lower_current_thread_priority());
    lowered = nice_of_this_thread();
  }).join();
  EXPECT_EQ(lowered, 10);
  EXPECT_EQ(nice_of_this_thread(), before);
}

TEST(ManualMainThread, RunsPostedTasksInOrderOnlyWhenAsked) {
  ManualMainThread main;
  std::vector<int> order;
  main.post([&] { order.push_back(1); });
  main.post([&] {
    order.push_back(2);
    // Posting from inside a task works because `run_pending` releases its mutex before calling the
    // task; holding it would deadlock here.
    main.post([&] { order.push_back(3); });
  });
  EXPECT_EQ(main.pending(), 2u);
  EXPECT_TRUE(order.empty());
  // Three tasks run although two were pending: the second adds the third, and the loop goes on
  // until the queue is empty.
  EXPECT_EQ(main.run_pending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(main.run_pending(), 0u);
}

}  // namespace
}  // namespace vumo
