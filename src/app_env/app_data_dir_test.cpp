/*
 * Runs the folder rule against a scratch directory, with fake system values in place of the user's
 * real data home. Each test sets the fake data home, resolves, and then looks at the returned path
 * and at what changed on disk.
 */
#include "app_env/app_data_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app_env/startup_cells.h"
#include "platform/system/fake_system_values.h"
#include "tests/support/temp_dir.h"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits as a plain number, so that a test can compare them with an octal mode
// such as 0700.
unsigned mode_of(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
}

class AppDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vumo::testing::process_test_dir("vumo-appdata");
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  platform::FakeSystemValues system_;
};

TEST_F(AppDataDir, InstalledRunUsesThePerUserFolder) {
  system_.data_home = root_ / "share";
  auto dir = resolve_app_data_dir(std::nullopt, system_);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, root_ / "share" / "com.vumo.dictation");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST_F(AppDataDir, PortableRunUsesThePortableFolder) {
  system_.data_home = root_ / "share";
  auto dir = resolve_app_data_dir(root_ / "Data", system_);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, root_ / "Data");
  // The per-user location must stay untouched in a portable run, not merely go unreturned.
  EXPECT_FALSE(fs::exists(root_ / "share"));
}

TEST_F(AppDataDir, ExistingFolderIsTightened) {
  fs::create_directories(root_ / "share" / "com.vumo.dictation");
  // Starts open to group and others, so the 0700 below can only come from tightening.
  fs::permissions(root_ / "share" / "com.vumo.dictation", fs::perms(0755));
  system_.data_home = root_ / "share";
  ASSERT_TRUE(resolve_app_data_dir(std::nullopt, system_).has_value());
  EXPECT_EQ(mode_of(root_ / "share" / "com.vumo.dictation"), 0700u);
}

TEST_F(AppDataDir, PathServiceErrorsPassThrough) {
  system_.data_home = std::unexpected(std::string("could not determine the home folder"));
  auto dir = resolve_app_data_dir(std::nullopt, system_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "could not determine the home folder");

  // A file where the folder should be.
  std::ofstream(root_ / "file") << "x";
  // The application folder would have to lie beneath a regular file, so creating it fails.
  system_.data_home = root_ / "file";
  EXPECT_FALSE(resolve_app_data_dir(std::nullopt, system_).has_value());
}

// The cell is shared by the whole process and keeps its first value, so the null check holds only
// if nothing in this binary has filled it earlier. The second value stands for a later change of
// HF_HOME, which must not replace the remembered one.
TEST(StartupHfHome, KeepsTheFirstValueOnly) {
  platform::FakeSystemValues system;
  EXPECT_EQ(STARTUP_HF_HOME.get(), nullptr);
  system.environment["HF_HOME"] = "/home/user/hf";
  remember_startup_hf_home(system);
  system.environment["HF_HOME"] = "/portable/Data/huggingface";
  remember_startup_hf_home(system);
  ASSERT_NE(STARTUP_HF_HOME.get(), nullptr);
  EXPECT_EQ(*STARTUP_HF_HOME.get(), std::optional<std::string>("/home/user/hf"));
}

}  // namespace
}  // namespace vumo::app
