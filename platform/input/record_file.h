// Whole reads and atomic writes of the keyboard's small record files, apart
// from the X headers (whose macros clash with base/file's names).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::platform::x11 {

// The file's content; none when it cannot be read (also when missing).
std::optional<std::string> read_record_file(const std::filesystem::path& path);

// Replaces the file's content atomically (mode 0600); false on failure.
bool write_record_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vumo::platform::x11
