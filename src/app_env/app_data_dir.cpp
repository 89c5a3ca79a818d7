/*
 * Chooses the data folder, then has it created and restricted before handing out the path, so a
 * caller that gets a path also gets a private folder. The first failing step ends the work with
 * its error text.
 */
#include "app_env/app_data_dir.h"

#include <cerrno>
#include <cstring>

#include "app_env/portable_mode.h"
#include "base/file/file.h"

namespace vumo::app {

namespace fs = std::filesystem;

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  if (auto made = file::create_private_folders(dir); !made) {
    const file::Error& e = made.error();
    if (e.code == ENOTDIR) return std::unexpected(e.path.string() + " is not a folder");
    return std::unexpected("cannot create " + e.path.string() + ": " + std::strerror(e.code));
  }
  // A folder that was there already is restricted too.
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
  if (!fs::is_directory(status)) return std::unexpected(dir.string() + " is not a folder");
  // The mask includes the set-id and sticky bits, so 0755 and 01700 both count as different from
  // 0700. A folder that is already right is left alone.
  if ((status.permissions() & fs::perms::mask) != fs::perms::owner_all) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected("cannot restrict " + dir.string() + ": " + ec.message());
  }
  return {};
}

std::expected<fs::path, std::string> resolve_app_data_dir(const std::optional<fs::path>& portable_dir,
                                                          platform::SystemValues& system) {
  fs::path dir;
  if (portable_dir) {
    dir = *portable_dir;
  } else {
    // Asked only without a portable folder, so a failing home lookup cannot stop a portable run.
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
