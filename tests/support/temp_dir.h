// Folders for one test under the system's temporary folder, named after a
// prefix, the process and the running test, so that tests running side by
// side (ctest -j) never share one. Every folder made here is removed when
// the test process ends normally.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vumo::testing {

namespace detail {

// The folders made in this process, removed with everything in them when it
// exits. A forked child's exit removes only the folders the child made.
class ProcessFolders {
 public:
  void add(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    dirs_.insert({::getpid(), dir});
  }
  ~ProcessFolders() {
    std::error_code ignored;
    for (const auto& [maker, dir] : dirs_) {
      if (maker == ::getpid()) std::filesystem::remove_all(dir, ignored);
    }
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<pid_t, std::filesystem::path>> dirs_;
};

inline ProcessFolders& process_folders() {
  static ProcessFolders folders;
  return folders;
}

}  // namespace detail

// The running test's folder for `prefix`, emptied and created afresh,
// directly under the temporary folder.
inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
  namespace fs = std::filesystem;
  std::string name(prefix);
  name += "-" + std::to_string(::getpid());
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += std::string("-") + info->test_suite_name() + "-" + info->name();
  }
  // Parameterised tests have '/' in their names; the folder stays one level deep.
  std::replace(name.begin(), name.end(), '/', '-');
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  detail::process_folders().add(dir);
  fs::create_directories(dir);
  return dir;
}

// The folder of this test process for `prefix` (named after the prefix and
// the process), created when missing and otherwise left as it is: every call
// in the process gets the same folder, until the process ends.
inline std::filesystem::path process_test_dir(std::string_view prefix) {
  const auto dir = std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(::getpid()));
  detail::process_folders().add(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Whether file and folder permissions bind this process (they do not bind
// root), for tests that make something unwritable.
inline bool permissions_apply() { return ::geteuid() != 0; }

// A fresh folder for the running test, removed with everything in it when
// the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vumo-test") : path_(fresh_test_dir(prefix)) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vumo::testing
