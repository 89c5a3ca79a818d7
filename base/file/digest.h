// The SHA-256 digest of a file's content, for checking downloads and model
// files against the digest they were published with.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vumo::file {

// SHA-256 of the file at `path` as 64 lower-case hexadecimal digits, read in
// 1 MiB pieces; the errno of a failed open or read otherwise. Blocks for the
// whole read.
std::expected<std::string, int> sha256_hex_of_file(const std::filesystem::path& path);

}  // namespace vumo::file
