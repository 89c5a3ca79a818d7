#include "tests/support/small_filesystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

namespace vumo::testing {
namespace {

constexpr int kUnavailable = 77;

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// In the child: a mount namespace where `mount_point` is a tmpfs of `bytes`.
// Returns an empty text on success, else why it could not be made.
std::string enter_small_filesystem(const std::filesystem::path& mount_point, std::uint64_t bytes) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNS)");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // Keep our own ids inside, so that files made there are ours.
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return errno_text("writing the user namespace's id maps");
  }
  // Nothing mounted here may propagate back to the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("making / private");
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("vumo-small", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return errno_text("mounting a tmpfs");
  return {};
}

// Runs `body` on a thread of this process that has a mount namespace of its
// own (a thread may leave the process's namespace alone: unshare copies its
// filesystem context), with the tmpfs mounted there. Threads the body starts
// share that namespace; every other thread keeps the host's view. Nothing is
// forked, so no lock another thread held at a fork can stall the body. Only
// where this process may mount (CAP_SYS_ADMIN): nothing otherwise.
std::optional<std::string> run_on_a_thread_of_its_own(const std::filesystem::path& mount_point, std::uint64_t bytes,
                                                      const std::function<std::string()>& body) {
  std::optional<std::string> seen;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("vumo-small", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
    try {
      seen = body();
    } catch (const std::exception& e) {
      seen = std::string("exception: ") + e.what();
    }
    ::umount2(mount_point.c_str(), MNT_DETACH);
  }).join();
  return seen;
}

}  // namespace

std::expected<std::string, SmallFilesystemError> run_on_small_filesystem(const std::filesystem::path& mount_point,
                                                                         std::uint64_t bytes,
                                                                         const std::function<std::string()>& body) {
  std::error_code ec;
  std::filesystem::create_directories(mount_point, ec);
  if (ec) return std::unexpected(SmallFilesystemError{"cannot create " + mount_point.string() + ": " + ec.message()});
  if (auto seen = run_on_a_thread_of_its_own(mount_point, bytes, body)) return std::move(*seen);
  // A user without the right to mount: a child that makes a user namespace
  // of its own as well.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(SmallFilesystemError{errno_text("pipe2")});

  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(SmallFilesystemError{errno_text("fork")});
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (auto why = enter_small_filesystem(mount_point, bytes); !why.empty()) {
      write_all(pipe_fds[1], why);
      ::_exit(kUnavailable);
    }
    std::string seen;
    int code = 0;
    try {
      seen = body();
    } catch (const std::exception& e) {
      seen = std::string("exception: ") + e.what();
      code = 1;
    }
    write_all(pipe_fds[1], seen);
    // No exit handlers: they belong to the parent's test run.
    ::_exit(code);
  }

  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable)
    return std::unexpected(SmallFilesystemError{"no small filesystem can be mounted here: " + text, true});
  if (WIFSIGNALED(status))
    return std::unexpected(SmallFilesystemError{"the child ended by signal " + std::to_string(WTERMSIG(status))});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(SmallFilesystemError{"the child failed: " + text});
  return text;
}

std::uint64_t bytes_in_use(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

}  // namespace vumo::testing
