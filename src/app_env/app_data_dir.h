// The application data folder every subsystem starts from (models, history,
// recordings, sounds, settings): the portable data folder in portable mode,
// otherwise $XDG_DATA_HOME/com.vumo.dictation (by default
// ~/.local/share/com.vumo.dictation). The folder is created with mode 0700 if
// it is missing and tightened to 0700 if it exists.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/system/system_values.h"

namespace vumo::app {

// The application's identifier, the name of its per-user data folder.
inline constexpr const char* kAppIdentifier = "com.vumo.dictation";

// Uses the process's portable-mode decision and system values. Never runs the
// portable-mode check itself: start-up does that first.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();

// The same rule with its inputs given, for tests and for callers that hold them.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(
    const std::optional<std::filesystem::path>& portable_dir, platform::SystemValues& system);

// Creates `dir` (and missing parents) with mode 0700 and makes sure `dir`
// itself is 0700; an error text on failure.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace vumo::app
