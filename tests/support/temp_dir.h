// Folders for one test under the system's temporary folder, named after a
// prefix, the process and the running test, so that tests running side by
// side (ctest -j) never share one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vumo::testing {

// The running test's folder for `prefix`, emptied and created afresh.
inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
  namespace fs = std::filesystem;
  std::string name(prefix);
  name += "-" + std::to_string(::getpid());
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += std::string("-") + info->test_suite_name() + "-" + info->name();
  }
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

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
