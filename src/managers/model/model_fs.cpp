/*
 * Small wrappers that turn file-system failures into plain results instead of exceptions.
 */
#include "managers/model/model_fs.h"

#include "base/file/file.h"
#include "hub-client/src/cache.h"

namespace vumo::model {
namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // A dangling link counts as absent, because status() looks at its target.
  return fs::exists(fs::status(path, ec));
}

std::optional<fs::path> join_model_file(const fs::path& dir, std::string_view filename) {
  if (!hub::is_confined_relative_path(filename)) return std::nullopt;
  return dir / std::string(filename);
}

std::expected<bool, std::string> remove_file_if_present(const fs::path& path) {
  auto removed = file::remove_file(path);
  // The inner bool tells "deleted" from "nothing there"; only a real failure becomes an error
  // text.
  if (removed) return *removed;
  return std::unexpected("couldn't remove " + path.string() + ": " + file::os_error_text(removed.error().code));
}

}  // namespace vumo::model
