// Helpers shared by the history manager's source files; not part of its interface.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include "base/file/os_error.h"

namespace vumo::history {

inline constexpr std::string_view kLogTarget = "vumo_app_lib::managers::history";

// "<system message> (os error N)".
using file::os_error_text;

enum class RemoveOutcome { Removed, Missing, Failed };

// Unlinks one recording (never a folder). On failure `error` gets the reason.
RemoveOutcome remove_recording(const std::filesystem::path& path, std::string* error);

}  // namespace vumo::history
