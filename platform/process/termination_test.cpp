#include "platform/process/termination.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vumo::process {
namespace {

TEST(TerminationSignals, ReachTheHandlerOnItsOwnThreadAndTheProcessLivesOn) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> seen;
  auto watched = watch_termination_signals([&](int signal) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(m);
    seen.emplace_back(signal, name);
    cv.notify_all();
  });
  ASSERT_TRUE(watched) << watched.error();
  EXPECT_FALSE(watch_termination_signals([](int) {})) << "a second watcher would steal the first one's signals";

  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
  const std::vector<std::pair<int, std::string>> wanted{{SIGTERM, "signals"}, {SIGINT, "signals"}};
  EXPECT_EQ(seen, wanted);
  EXPECT_EQ(termination_signal_name(SIGTERM), "SIGTERM");
}

}  // namespace
}  // namespace vumo::process
