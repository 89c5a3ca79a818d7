#include "tests/support/x_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace vumo::testing {
namespace {

// A test that crashes leaves its X server running. The server must not hold
// the test's output open: ctest reads that output to its end, and would
// report the crash as a time-out minutes later. A forked child whose output
// is a pipe starts a display and dies as a crash does (no destructors run);
// the pipe must then close although the server still runs.
TEST(XDisplayTest, ServerLeftByACrashedTestKeepsNoHoldOnItsOutput) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);  // the server joins this group, which the parent stops afterwards
    ::dup2(out[1], 1);
    auto display = XDisplay::start();
    if (!display) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
  }
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const bool started = WIFSIGNALED(status);

  // The end of the output comes at once when nothing holds the pipe; the
  // limit only bounds a failure.
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started && !closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    closed = ::read(out[0], buffer, sizeof buffer) == 0;
  }
  ::kill(-child, SIGKILL);  // the server the child left behind
  ::close(out[0]);
  ASSERT_TRUE(started) << "the child could not start a display";
  EXPECT_TRUE(closed) << "the X server left by a crashed test keeps the test's output open";
}

}  // namespace
}  // namespace vumo::testing
