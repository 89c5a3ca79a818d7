#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vumo::testing {
namespace {

namespace fs = std::filesystem;

// A forked child makes a per-test and a per-process folder, lets a child of
// its own exit first (the folders must survive it), then exits itself: both
// folders must be gone. The child's exit code says what it saw.
TEST(TempDirTest, FoldersGoWhenTheProcessThatMadeThemEnds) {
  const fs::path record = fresh_test_dir("vumo-temp-dir-check") / "paths";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const fs::path shared = process_test_dir("vumo-temp-dir-shared");
    const fs::path own = fresh_test_dir("vumo-temp-dir-own");
    std::ofstream(shared / "file") << "x";
    std::ofstream(record) << shared.string() << '\n' << own.string() << '\n';
    const pid_t grandchild = ::fork();
    if (grandchild == 0) std::exit(0);
    int status = 0;
    ::waitpid(grandchild, &status, 0);
    std::exit(fs::exists(shared / "file") && fs::exists(own) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a forked child's exit removed its parent's folders";
  std::ifstream in(record);
  std::string shared, own;
  ASSERT_TRUE(std::getline(in, shared) && std::getline(in, own));
  EXPECT_FALSE(fs::exists(shared)) << shared;
  EXPECT_FALSE(fs::exists(own)) << own;
}

// A parameterised test's name holds '/': its folder must still sit directly
// under the temporary folder, or removing it leaves the parents behind.
class TempDirNameTest : public ::testing::TestWithParam<int> {};

TEST_P(TempDirNameTest, FolderSitsDirectlyUnderTheTemporaryFolder) {
  const fs::path dir = fresh_test_dir("vumo-temp-dir-param");
  EXPECT_EQ(dir.parent_path(), fs::temp_directory_path()) << dir;
}

INSTANTIATE_TEST_SUITE_P(Sets, TempDirNameTest, ::testing::Values(0));

}  // namespace
}  // namespace vumo::testing
