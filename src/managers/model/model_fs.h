// File-system helpers shared by the model manager's source files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include "base/file/os_error.h"

namespace vumo::model {

inline constexpr std::string_view kLogTarget = "vumo_app_lib::managers::model";

// An I/O error as the application shows it: "No such file or directory
// (os error 2)".
inline std::string io_error_text(const std::error_code& ec) { return file::os_error_text(ec); }

// True when the path's metadata can be read, links followed (any kind of entry).
bool path_exists(const std::filesystem::path& path);

// `dir` joined with a file name from the registry, or nothing when the name
// is empty or would leave `dir` (absolute, or with an empty, "." or ".."
// component): such a name never counts as a file on disk.
std::optional<std::filesystem::path> join_model_file(const std::filesystem::path& dir, std::string_view filename);

// Deletes one file (or link, never a folder). True when it was deleted, false
// when nothing was there, else "couldn't remove <path>: <error>".
std::expected<bool, std::string> remove_file_if_present(const std::filesystem::path& path);

}  // namespace vumo::model
