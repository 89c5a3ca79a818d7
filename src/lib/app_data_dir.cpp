/*
 * Picks the application's data folder, the portable one when given and otherwise kAppIdentifier
 * under the user's data home, and returns its path only once the folder exists with mode 0700.
 */
#include "lib/app_data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lib/portable_mode.h"

namespace vumo::app {

namespace fs = std::filesystem;

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Missing parents are made first by the same rule: with only `a` present, `a/b/c` makes `b`,
    // then `c`, both 0700. A parent that already exists keeps its mode.
    if (dir.has_parent_path() && dir.parent_path() != dir && !fs::is_directory(dir.parent_path(), ec)) {
      auto parent = ensure_private_dir(dir.parent_path());
      if (!parent) return parent;
    }
    // EEXIST passes because another process may create the folder after the check above; the stat
    // below then decides whether it is a folder.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return std::unexpected("cannot read " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("cannot restrict " + dir.string() + ": " + std::strerror(errno));
  return {};
}

std::expected<fs::path, std::string> resolve_app_data_dir(const std::optional<fs::path>& portable_dir,
                                                          platform::SystemValues& system) {
  fs::path dir;
  if (portable_dir) {
    dir = *portable_dir;
  } else {
    auto home = system.user_data_home();
    if (!home) return std::unexpected(home.error());
    dir = *home / kAppIdentifier;
  }
  auto made = ensure_private_dir(dir);
  if (!made) return std::unexpected(made.error());
  return dir;
}

std::expected<fs::path, std::string> resolve_app_data_dir() {
  return resolve_app_data_dir(portable_data_dir(), platform::system_values());
}

}  // namespace vumo::app
