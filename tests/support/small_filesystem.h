// A filesystem that fills up: a small tmpfs, seen only by a child process.
//
// Mounting needs CAP_SYS_ADMIN over a mount namespace. Where this process
// has it (root), `body` runs on a thread of its own that has a mount
// namespace of its own, with a tmpfs of the asked size on `mount_point`
// there; threads the body starts see it too, no other thread does. Elsewhere
// a forked child makes a user and a mount namespace (where the kernel allows
// it) and runs `body` there. Either way the mount goes with the namespace,
// so nothing the test does can leak onto the host's filesystems.
//
//   auto seen = run_on_small_filesystem(dir / "small", 64 * 1024, [&] {
//     ... write under dir / "small" ...
//     return std::string("what the parent checks");
//   });
//   if (!seen) GTEST_SKIP() << seen.error();
//
// `body` may start threads and talk to servers the test runs; it reports
// through the text it returns (in a forked child its gtest assertions and
// its memory are lost with it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vumo::testing {

// The text `body` returned; an error when no small filesystem could be made
// here (the reason, for a skip) or when the child died (a failure).
struct SmallFilesystemError {
  std::string reason;
  bool unavailable = false;  // true: skip; false: the child failed
};

std::expected<std::string, SmallFilesystemError> run_on_small_filesystem(const std::filesystem::path& mount_point,
                                                                         std::uint64_t bytes,
                                                                         const std::function<std::string()>& body);

// Bytes in use on the filesystem holding `path` (blocks taken, not free).
std::uint64_t bytes_in_use(const std::filesystem::path& path);

}  // namespace vumo::testing
