/*
 * Runs real shell scripts as the hook and checks the returned text together with the captured log.
 * A test writes its script into a fresh directory with hook(), calls the code through run() and
 * then looks at log_. Where the script sleeps, the call runs on a second thread, so that the test
 * thread can advance the clock or cancel while it blocks.
 */
#include "transcription_hook/transcription_hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/sync/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vumo::transcription_hook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFailed = "Transcription hook failed, using original text: ";

class TranscriptionHookTest : public ::testing::Test {
 protected:
  TranscriptionHookTest() : data_(vumo::testing::fresh_test_dir("vumo-hook")) {}

  // Writes the hook as a shell script with `body`.
  void hook(const std::string& body, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(data_ / "hooks");
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before its permissions change and before it is run.
    std::ofstream(hook_path(data_)) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(hook_path(data_), perms);
  }

  std::string run(std::string text, const CancelToken& cancel = {}, HookOptions options = {}) {
    return run_transcription_hook(data_, std::move(text), cancel, options);
  }

  fs::path data_;
  vumo::testing::LogCapture log_;
};

TEST_F(TranscriptionHookTest, TheOutputReplacesTheTextLessOneTrailingLineFeed) {
  struct Case {
    const char* script;
    std::string expected;
  };
  const Case cases[] = {
      {"tr a-z A-Z", "HELLO"},                          // reads its input
      {"printf 'one\\r\\n'", "one\r"},                  // the carriage return stays
      {"printf 'two\\n\\n'", "two\n"},                  // only one line feed goes
      {"printf '  spaced  '", "  spaced  "},
      {"printf 'bad\\377byte'", "bad\xEF\xBF\xBD" "byte"},  // invalid UTF-8 is replaced
      {"cat >/dev/null", ""},                           // writing nothing empties the text
      {"exit 0", ""},                                   // exits without reading its input
  };
  for (const auto& c : cases) {
    hook(c.script);
    EXPECT_EQ(run("hello"), c.expected) << c.script;
  }
  EXPECT_FALSE(log_.contains(kFailed));
}

TEST_F(TranscriptionHookTest, AFailingProgramLeavesTheTextAndLogsWhy) {
  // The error output has a leading space and a line feed; both are trimmed, so the log line ends
  // in "2: not today".
  hook("cat >/dev/null; printf ' not today\\n' >&2; exit 2");
  EXPECT_EQ(run("keep me"), "keep me");
  EXPECT_EQ(log_.count(std::string(kFailed) + "exited with exit code: 2: not today"), 1) << log_.all();

  // The shell kills itself, which gives a status that names a signal instead of an exit code.
  hook("kill -9 $$");
  EXPECT_EQ(run("keep me"), "keep me");
  EXPECT_TRUE(log_.contains("exited with signal: 9 (SIGKILL)")) << log_.all();

  // The file is still a regular file, so it passes the check for a hook and fails only when it is
  // started.
  hook("echo never", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  EXPECT_EQ(run("keep me"), "keep me");
  EXPECT_TRUE(log_.contains(std::string(kFailed) + "Permission denied")) << log_.all();
  EXPECT_FALSE(log_.contains("keep me"));  // the text never reaches the log
}

TEST_F(TranscriptionHookTest, AProgramThatOutlivesItsLimitIsKilled) {
  FakeClock clock;
  // With exec the shell becomes the sleep, so killing the started process leaves no separate sleep
  // behind.
  hook("echo started > \"$0.pid\"; exec sleep 1000");
  auto done = std::async(std::launch::async, [&] { return run("text", {}, {.clock = &clock}); });
  // The deadline is computed from the fake clock's current time, so the clock may move only once
  // the timer sleeps on it; advancing earlier would push the deadline back.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The default limit is 30 s: at 29 s the call must still block, and one more second reaches the
  // limit exactly.
  clock.advance(29s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), "text");
  EXPECT_EQ(log_.count(std::string(kFailed) + "timed out"), 1) << log_.all();
}

TEST_F(TranscriptionHookTest, CancellingKillsTheProgramWithoutALogLine) {
  hook("exec sleep 1000");
  CancelToken cancel;
  auto done = std::async(std::launch::async, [&] { return run("text", cancel); });
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  cancel.cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), "text");
  EXPECT_FALSE(log_.contains(kFailed));
}

TEST_F(TranscriptionHookTest, NothingRunsWithoutAHookFileOrText) {
  EXPECT_EQ(run("no hook"), "no hook");
  fs::create_directories(hook_path(data_));  // a folder named "transcription"
  EXPECT_EQ(run("folder"), "folder");
  // The folder has to go before hook() can write a file at the same path.
  fs::remove(hook_path(data_));

  // The script would leave a ".ran" file beside itself, so its absence below shows that neither
  // call started it.
  hook("touch \"$0.ran\"; echo replaced");
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run_transcription_hook(std::unexpected(std::string("no data dir")), "text"), "text");
  EXPECT_FALSE(fs::exists(data_ / "hooks/transcription.ran"));
  EXPECT_TRUE(log_.records().empty()) << log_.all();
}

}  // namespace
}  // namespace vumo::transcription_hook
