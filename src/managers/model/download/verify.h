// SHA-256 check of a finished download.
//
// A file that does not match its expected digest, or cannot be read, is
// deleted so that the next download starts it from byte 0. The expected
// digest is compared byte for byte with 64 lower-case hexadecimal digits.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "managers/model/download/progress.h"

namespace vumo::model {

// SHA-256 of a file as 64 lower-case hexadecimal digits, read in 64 KiB
// pieces; the errno of a failed open or read otherwise.
std::expected<std::string, int> sha256_file(const std::filesystem::path& path);

// The check itself (blocking). Without an expected digest the file is not
// read and the check succeeds.
std::expected<void, std::string> verify_download(const std::filesystem::path& path, std::string_view model_id,
                                                 const std::optional<std::string>& expected_sha256);

// Emits "model-verification-started", runs the check on a worker thread and
// waits for it, then emits "model-verification-completed" on success.
std::expected<void, std::string> run_download_verification(const std::filesystem::path& path,
                                                           const std::optional<std::string>& expected_sha256,
                                                           const Reporter& reporter);

}  // namespace vumo::model
