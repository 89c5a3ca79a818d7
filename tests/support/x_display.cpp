#include "tests/support/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace vumo::testing {
namespace {

// Runs argv to its end; returns its exit status or -1.
int run_and_wait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop_server(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<std::unique_ptr<XDisplay>, std::string> XDisplay::start(std::chrono::milliseconds time_limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const int read_end = fds[0];
  const int write_end = fds[1];

  // The child keeps only the write end, under the same number.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end, write_end);  // clears close-on-exec
  posix_spawn_file_actions_addclose(&actions, read_end);
  // Xvfb's own chatter (extension warnings) is not the test's output. Nor
  // may the server hold the test's output open: a test that crashes leaves
  // it running, and ctest waits for the output to close, so the crash would
  // be reported as a time-out minutes later.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // -noreset: without it the server starts over each time its last client
  // leaves, and a test that connects during that reset is refused.
  // Without GLX: loading Mesa's software renderer for it is half of the
  // server's start, and nothing drawn here uses OpenGL (the web views
  // render without hardware acceleration).
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(write_end), "-screen", "0",
                                   "1280x800x24", "-nolisten", "tcp", "-noreset", "-extension", "GLX"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawn_error = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(write_end);
  if (spawn_error != 0) {
    close(read_end);
    return std::unexpected(std::string("cannot start Xvfb: ") + std::strerror(spawn_error));
  }

  // Xvfb writes "<number>\n" once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::string failure;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "Xvfb did not report its display in time";
      break;
    }
    pollfd p{read_end, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[32];
    const ssize_t n = read(read_end, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = "Xvfb exited before reporting its display";
      break;
    }
    number.append(buffer, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(read_end);
  if (!failure.empty()) {
    stop_server(pid);
    return std::unexpected(failure);
  }
  number.resize(number.find('\n'));

  std::optional<std::string> previous;
  if (const char* d = std::getenv("DISPLAY")) previous = d;
  std::string name = ":" + number;
  setenv("DISPLAY", name.c_str(), 1);
  return std::unique_ptr<XDisplay>(new XDisplay(pid, std::move(name), std::move(previous)));
}

XDisplay::XDisplay(int pid, std::string name, std::optional<std::string> previous_display)
    : pid_(pid), name_(std::move(name)), previous_display_(std::move(previous_display)) {}

XDisplay::~XDisplay() {
  stop_server(pid_);
  if (previous_display_) {
    setenv("DISPLAY", previous_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

std::expected<std::string, std::string> XDisplay::screenshot(std::string_view file_stem) const {
  const std::filesystem::path folder = std::filesystem::path(VUMO_TEST_ARTIFACTS_DIR) / "x11";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
  const std::string path = (folder / (std::string(file_stem) + ".png")).string();
  const int status = run_and_wait({"import", "-display", name_, "-window", "root", path});
  if (status != 0) return std::unexpected("import failed with status " + std::to_string(status));
  return path;
}

}  // namespace vumo::testing
