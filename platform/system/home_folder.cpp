/*
 * Looks up the user's home folder in the environment first and in the password database second,
 * treating an empty path as missing in both.
 */
#include "platform/system/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace vumo::platform {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // Holds the strings that entry points to, so the path is copied out before returning. An entry
  // that does not fit is an error and gives nullopt.
  std::array<char, 4096> buffer{};
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace vumo::platform
