// The worker's log level setting and its log line format.
#include <gtest/gtest.h>

#include "engine_supervisor/worker/worker.h"

using namespace vumo::engine_supervisor::worker;

// The match ignores letter case but nothing is trimmed, so " debug" gives the default 3 just as an
// unknown word does.
TEST(WorkerLog, LevelFromTheEnvironment) {
  EXPECT_EQ(worker_log_level(nullptr), 3);
  EXPECT_EQ(worker_log_level("OFF"), 0);
  EXPECT_EQ(worker_log_level("error"), 1);
  EXPECT_EQ(worker_log_level("Debug"), 4);
  EXPECT_EQ(worker_log_level("TRACE"), 5);
  EXPECT_EQ(worker_log_level(" debug"), 3);
  EXPECT_EQ(worker_log_level("verbose"), 3);
  // The literal is split because "b" is a hex digit and would otherwise extend the \xa9 escape.
  EXPECT_EQ(worker_log_level("d\xc3\xa9" "bug"), 3);
}

TEST(WorkerLog, OneLinePerLineOfAMessage) {
  EXPECT_EQ(worker_log_lines("INFO", "t", ""), "");
  EXPECT_EQ(worker_log_lines("WARN", "t", "one"), "\x01WARN\tt\tone\n");
  // "\r\n" counts as one line ending, and the final "\n" adds no empty third line.
  EXPECT_EQ(worker_log_lines("ERROR", "t", "a\r\nb\n"), "\x01" "ERROR\tt\ta\n\x01" "ERROR\tt\tb\n");
  EXPECT_EQ(worker_log_lines("INFO", "t", "a\n\nb"), "\x01INFO\tt\ta\n\x01INFO\tt\t\n\x01INFO\tt\tb\n");
}
