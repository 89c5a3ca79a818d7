#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace vumo::process;

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

Child sh(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
  auto child = Child::spawn({"/bin/sh", {"sh", "-c", script}, std::move(env)});
  EXPECT_TRUE(child) << child.error().message();
  return std::move(*child);
}

}  // namespace

TEST(Process, PipesCarryTheThreeStreamsAndTheEnvironment) {
  auto child = sh("read line; echo \"out:$line:$VUMO_PROCESS_TEST\"; echo err >&2; exit 3",
                  {{"VUMO_PROCESS_TEST", "set"}});
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  ASSERT_EQ(::write(in.get(), "hi\n", 3), 3);
  in.reset();
  EXPECT_EQ(read_all(out.get()), "out:hi:set\n");
  EXPECT_EQ(read_all(err.get()), "err\n");
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit code: 3");
}

TEST(Process, KilledChildReportsTheSignalAndKillingAgainIsHarmless) {
  auto child = sh("exec sleep 60");
  EXPECT_FALSE(child.try_wait().value());
  child.kill();
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
  child.kill();  // reaped: no effect
  EXPECT_EQ(child.try_wait().value(), *status);
}

TEST(Process, WaitForGivesUpAtItsLimit) {
  auto child = sh("exec sleep 60");
  EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(20)));
  child.kill();
  auto status = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signalled);
}

TEST(Process, MissingProgramFailsToSpawn) {
  auto child = Child::spawn({"/nonexistent/program", {}, {}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().value(), ENOENT);
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Process, PipesAreNotInheritedByOtherChildren) {
  // A second child must not hold the first child's stdin: once the parent
  // closes it, the first child sees the end of its input.
  auto first = sh("cat >/dev/null; echo done");
  auto second = sh("exec sleep 60");
  auto in = first.take_stdin();
  auto out = first.take_stdout();
  in.reset();
  EXPECT_EQ(read_all(out.get()), "done\n");
  EXPECT_TRUE(first.wait());
  second.kill();
  EXPECT_TRUE(second.wait());
}

TEST(Process, SigpipeIgnoredMakesWritesFail) {
  ignore_sigpipe();
  auto child = sh("exit 0");
  auto in = child.take_stdin();
  ASSERT_TRUE(child.wait());
  char byte = 'x';
  EXPECT_EQ(::write(in.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_NE(exe->find("process_test"), std::string::npos);
}
