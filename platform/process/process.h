// Child processes with their three standard streams piped to the parent.
//
//   auto child = vumo::process::Child::spawn({"/bin/cat", {"cat"}});
//   int in = child->stdin_fd();   // the parent's ends; take them to own them
//
// Pipes are created close-on-exec, so no other child inherits them. The
// process is signalled through a pidfd, so a kill never reaches an unrelated
// process that reused the pid after the child was reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>
#include "base/file/file.h"
#include "base/file/os_error.h"

namespace vumo::process {

// How a child ended.
struct ExitStatus {
  bool signalled = false;
  int code = 0;    // exit code when not signalled
  int signal = 0;  // signal number when signalled
  // "exit code: N", or "signal: N (NAME)" for a child that died by a signal.
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

struct SpawnOptions {
  std::string program;                                       // path of the executable
  std::vector<std::string> args;                             // argv, argv[0] included
  std::vector<std::pair<std::string, std::string>> env_set;  // added to (or replacing in) the parent's environment
  // The child's standard streams read and write /dev/null instead of the
  // pipes (the parent's ends then carry nothing).
  bool null_streams = false;
};

class Child {
 public:
  // Starts the program with three new pipes as its standard streams.
  static std::expected<Child, std::error_code> spawn(const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Does not kill or wait: the owner decides (an unreaped child stays a
  // zombie until this process reaps or exits).
  ~Child();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  file::FileDescriptor take_stdin() { return std::move(stdin_); }
  file::FileDescriptor take_stdout() { return std::move(stdout_); }
  file::FileDescriptor take_stderr() { return std::move(stderr_); }

  // Sends SIGKILL; failures (already ended, already reaped) are ignored.
  void kill();
  // The exit status if the child has ended (reaping it), without blocking.
  // nullopt while it runs; an error when the question itself fails.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Polls every 5 ms until the child ends or the limit passes.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Blocks until the child ends.
  std::expected<ExitStatus, std::error_code> wait();

 private:
  Child() = default;
  int pid_ = -1;
  file::FileDescriptor pidfd_;
  std::optional<ExitStatus> status_;
  file::FileDescriptor stdin_, stdout_, stderr_;
};

// Ignores SIGPIPE process-wide: a write to a pipe whose reader died fails
// with EPIPE instead of killing this process. Idempotent.
void ignore_sigpipe();

// The path of the running executable.
std::expected<std::string, std::error_code> current_executable();

// Moves this process's standard output to a new close-on-exec descriptor
// (numbered 3 or higher) and points descriptor 1 at standard error, so that
// whatever else writes to standard output lands on standard error. Returns
// the new descriptor, which now owns the original output.
std::expected<file::FileDescriptor, std::error_code> claim_stdout();

// "the system's message (os error N)".
using file::os_error_text;

}  // namespace vumo::process
