// The single-instance service between real processes: a second launch hands
// its arguments over and ends with 0; a socket of another user is never
// trusted; a socket left behind by a dead instance is replaced.

#include "platform/shell/single_instance/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/file/file.h"
#include "base/json/value.h"
#include "platform/process/process.h"
#include "tests/support/temp_dir.h"

namespace vumo::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One line from a child's output, within the limit.
std::string read_line(int fd, std::chrono::milliseconds limit = 10s) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  // The poll below waits at most 100 ms at a time, so the deadline is checked again even when the
  // child stays silent. On a timeout the partial line is returned and the caller's comparison
  // fails.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Reads one byte at a time so that nothing after the newline is taken; a later call on the
    // same descriptor starts at the next line.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

process::Child probe(std::vector<std::string> args) {
  // The list is the whole argument vector, so {socket} becomes {probe, socket}, and the program
  // path is also the first argument the probe reports back.
  args.insert(args.begin(), VUMO_SINGLE_INSTANCE_PROBE);
  auto child = process::Child::spawn({.program = VUMO_SINGLE_INSTANCE_PROBE, .args = args, .env_set = {}});
  EXPECT_TRUE(child);
  return std::move(*child);
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirstAndEndsWithZero) {
  const fs::path dir = testing::fresh_test_dir("single-instance");
  const std::string socket = (dir / "vumo.sock").string();

  process::Child first = probe({socket});
  auto first_out = first.take_stdout();
  // The first probe prints this after its claim, so waiting for it settles which process is the
  // first. Started together, either could win.
  ASSERT_EQ(read_line(first_out.get()), "primary");

  process::Child second = probe({socket, "--toggle-transcription", "two words"});
  auto status = second.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (process::ExitStatus{.signalled = false, .code = 0, .signal = 0}));

  // This is the second line from the same pipe. The argument with a space shows that arguments
  // arrive unsplit.
  const std::string received = read_line(first_out.get());
  EXPECT_EQ(json::Value::parse(received, nullptr, false),
            (json::Value{VUMO_SINGLE_INSTANCE_PROBE, socket, "--toggle-transcription", "two words"}));
  // The socket goes when the claim is destroyed at the end of the probe's main, so the process
  // must have ended before the file is looked for.
  auto first_status = first.wait_for(10s);
  ASSERT_TRUE(first_status);
  EXPECT_EQ(first_status->code, 0);
  EXPECT_FALSE(fs::exists(socket)) << "the first instance removes its socket when it ends";
}

TEST(SingleInstance, SocketLeftByADeadInstanceIsReplaced) {
  const fs::path dir = testing::fresh_test_dir("single-instance");
  const fs::path socket = dir / "vumo.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listened: what a crash leaves behind
  }
  // The file is a socket of this user, so the claim gets as far as connect, which is refused. That
  // counts as nobody listening, and the file is unlinked and bound anew in the first round.
  auto claim = claim_single_instance(socket, {{"vumo"}, "/"});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_FALSE(claim->handed_over);
  EXPECT_TRUE(claim->instance);
}

// The launches a service handed to its callback.
struct Received {
  // The tests give serve no MainThread, so the callback runs on the listener thread while the test
  // thread waits in first; the mutex guards launches between the two.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SecondLaunch> launches;

  std::function<void(SecondLaunch)> callback() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(l));
      changed.notify_all();
    };
  }
  // The arguments of the first launch, once it came within `limit`.
  std::optional<std::vector<std::string>> first(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    // The condition is tested before waiting, so a launch that arrived before this call is found
    // as well.
    if (!changed.wait_for(lock, limit, [&] { return !launches.empty(); })) return std::nullopt;
    return launches.front().args;
  }
};

int connect_to(const fs::path& socket) {
  // A blocking socket: when the listener's queue is full, connect waits until a connection is
  // accepted instead of failing.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, IdleConnectionsNeverHoldUpAHandOver) {
  // Fewer idle connections than the cap, and more: with a read limit far
  // beyond the test's patience, serving them one by one would never reach
  // the launch.
  for (const int idle : {10, 40}) {
    SCOPED_TRACE(idle);
    const fs::path socket = testing::fresh_test_dir("single-instance") / "vumo.sock";
    auto claim = claim_single_instance(socket, {{"vumo"}, "/"}, {.read_limit = 600s, .max_connections = 16});
    ASSERT_TRUE(claim) << claim.error();
    Received received;
    claim->instance->serve(received.callback());
    // Holds the connections open for the whole round. Closing one would end its stream, and the
    // service would drop it as a malformed message rather than wait on it.
    std::vector<file::FileDescriptor> connections;
    for (int i = 0; i < idle; ++i) {
      connections.emplace_back(connect_to(socket));
      ASSERT_TRUE(connections.back()) << std::strerror(errno);
    }
    // Uses the default options, which do not matter here because this claim hands over and does
    // not listen.
    auto second = claim_single_instance(socket, {{"vumo", "--toggle-transcription"}, "/"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over);
    EXPECT_EQ(received.first(), (std::optional<std::vector<std::string>>({"vumo", "--toggle-transcription"})));
  }
}

TEST(SingleInstance, ALaunchBeforeServingStartsWaitsForIt) {
  const fs::path socket = testing::fresh_test_dir("single-instance") / "vumo.sock";
  auto claim = claim_single_instance(socket, {{"vumo"}, "/"});
  ASSERT_TRUE(claim) << claim.error();
  // The running instance is still starting: the launch hands over and ends.
  auto second = claim_single_instance(socket, {{"vumo", "--cancel"}, "/"});
  // No thread serves yet: the connection waits in the kernel's queue and the message in its
  // buffer, so the second claim completes on its own.
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  Received received;
  // The first poll finds the listener ready and accepts the connection; the next round reads the
  // message and its end together.
  claim->instance->serve(received.callback());
  EXPECT_EQ(received.first(), (std::optional<std::vector<std::string>>({"vumo", "--cancel"})));
}

// A listener run by another user (uid 65534) in a child process.
struct ForeignListener {
  pid_t pid = -1;
  int received_fd = -1;  // the child writes the number of bytes it got
  // The child loops until it is killed, so this also has to run when an assertion leaves the test
  // early. waitpid then collects the ended child.
  ~ForeignListener() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (received_fd >= 0) ::close(received_fd);
  }
};

// Returns void because ASSERT_ macros need that; the result goes into out, whose destructor cleans
// up.
void start_foreign_listener(const fs::path& socket, ForeignListener& out) {
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group changes first, since after setuid the child no longer has the right to change it.
    // The child leaves through _exit, which skips the exit handlers inherited from the test
    // program.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    ::chmod(socket.c_str(), 0777);
    if (::listen(fd, 4) != 0) ::_exit(12);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[256];
      const ssize_t n = ::read(c, buf, sizeof buf);
      // A peer that closes without sending makes read return 0, which is reported as 'n'; any byte
      // at all gives 'y'.
      const char got = n > 0 ? 'y' : 'n';
      (void)!::write(report[1], &got, 1);
      ::close(c);
    }
  }
  ::close(ready[1]);
  ::close(report[1]);
  // The parent's write ends are closed by now, so if the child exits early the read below returns
  // 0 instead of blocking. The pid is stored before that check so that a failure still cleans up.
  out.pid = pid;
  out.received_fd = report[0];
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the foreign listener did not start";
  ::close(ready[0]);
}

TEST(SingleInstance, SocketOfAnotherUserIsNotTrusted) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  struct Case {
    const char* name;
    // When false, the claim stops at the file's owner and does not connect. When true, the file
    // passes and the connection is made, so the peer's credentials have to stop it.
    bool chown_to_us;  // the file looks like ours, only the listening process is foreign
  };
  for (const Case c : {Case{"socket file owned by another user", false},
                       Case{"listener running as another user", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = testing::fresh_test_dir("single-instance");
    // The directory belongs to root, and uid 65534 needs write access to create its socket there.
    fs::permissions(dir, fs::perms::all);
    const fs::path socket = dir / "vumo.sock";
    ForeignListener foreign;
    start_foreign_listener(socket, foreign);
    if (c.chown_to_us) {
      ASSERT_EQ(::chown(socket.c_str(), ::getuid(), ::getgid()), 0);
    }

    auto claim = claim_single_instance(socket, {{"vumo", "--cancel"}, "/"});
    ASSERT_FALSE(claim) << "a foreign instance must not be trusted";
    EXPECT_TRUE(fs::exists(socket)) << "the foreign socket is left alone";
    // Whatever the listener saw, it got none of our arguments.
    pollfd p{foreign.received_fd, POLLIN, 0};
    // A timeout is a valid outcome: in the first case nothing connects, so the listener has
    // nothing to report. In the second the connection closes unsent and 'n' arrives.
    if (::poll(&p, 1, 200) > 0) {
      char got = 0;
      ASSERT_EQ(::read(foreign.received_fd, &got, 1), 1);
      EXPECT_EQ(got, 'n');
    }
  }
}

}  // namespace
}  // namespace vumo::shell
