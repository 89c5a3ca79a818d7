/*
 * Settles over a Unix socket whether this process becomes the user's running instance or passes
 * its launch on to one. claim_single_instance first tries hand_over; when nobody answers, it binds
 * and listens, and stores the socket and a wake pipe in Impl. SingleInstance::serve then starts a
 * thread in Impl::serve, which polls the listener, the pipe and the open connections, and gives
 * each parsed launch to the callback. A message is one JSON object that ends where the sender
 * closes its writing side, and no reply goes back. The list of connections belongs to that thread
 * alone, so it needs no lock, but the thread must be joined before Impl goes.
 */
#include "platform/shell/single_instance/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/file/file.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "base/sync/thread.h"

namespace vumo::shell {

namespace {

constexpr std::string_view kLog = "vumo_shell::single_instance";
// Checked after each chunk is appended, so a message of exactly 262144 bytes still passes and one
// byte more drops the connection.
constexpr std::size_t kMaxMessage = 256 * 1024;

using SteadyClock = std::chrono::steady_clock;

using file::FileDescriptor;

// Reads errno when called, so nothing that may change errno can come between the failing call and
// this one.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating NUL has to fit too: with the 108 bytes Linux gives sun_path, a path of 107
  // bytes passes and one of 108 is refused rather than cut short.
  if (s.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The kernel records these credentials, so the peer cannot choose them. A failed lookup counts as
// another user.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

std::optional<SecondLaunch> parse_launch(const std::string& text) {
  json::Value v = json::Value::parse(text, nullptr, false);
  if (!v.is_object() || !v.contains("args") || !v["args"].is_array()) return std::nullopt;
  SecondLaunch launch;
  for (const auto& a : v["args"]) {
    // One argument that is not a string rejects the whole launch, since leaving it out would shift
    // the ones after it. A missing cwd is tolerated and stays empty.
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  if (v.contains("cwd") && v["cwd"].is_string()) launch.cwd = v["cwd"].get<std::string>();
  return launch;
}

// NobodyListens is the one result that lets the claim remove the socket file and bind its own;
// Untrusted and Failed end the claim with the detail as its error.
enum class Reach { Sent, NobodyListens, Untrusted, Failed };

struct ReachResult {
  Reach reach;
  std::string detail;
};

ReachResult hand_over(const std::filesystem::path& path, const SecondLaunch& mine) {
  struct stat st{};
  // lstat does not follow symbolic links, so a link at this path fails the socket test below even
  // when it points to a socket.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {Reach::NobodyListens, {}};
    return {Reach::Failed, errno_text("cannot inspect the instance socket")};
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
    return {Reach::Untrusted, "the instance socket " + path.string() +
                                  " is not a socket owned by this user; it is left alone"};
  }
  auto addr = address_of(path);
  if (!addr) return {Reach::Failed, addr.error()};
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {Reach::Failed, errno_text("cannot create a socket")};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // ECONNREFUSED means the file exists without a listener; ENOENT means it vanished after the
    // lstat, as when the running instance has just ended.
    if (errno == ECONNREFUSED || errno == ENOENT) return {Reach::NobodyListens, {}};
    return {Reach::Failed, errno_text("cannot reach the running instance")};
  }
  // The file's owner says nothing about who is listening, so the process itself is checked, before
  // the first byte is sent.
  if (!peer_is_this_user(fd.get())) {
    return {Reach::Untrusted, "the process listening on " + path.string() +
                                  " runs as another user; the arguments are not handed to it"};
  }
  json::Value message = {{"args", mine.args}, {"cwd", mine.cwd}};
  const std::string text = json::write(message);
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error here instead of a SIGPIPE
    // that would end the process. send may take only part of the text, hence the loop.
    const ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {Reach::Failed, errno_text("cannot hand the arguments over")};
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  return {Reach::Sent, {}};
}

}  // namespace

struct SingleInstance::Impl {
  std::filesystem::path path;
  SingleInstanceOptions options;
  FileDescriptor listener;
  FileDescriptor wake_read, wake_write;
  std::function<void(SecondLaunch)> on_launch;
  MainThread* main_thread = nullptr;
  std::jthread thread;

  // A connection whose message has not ended yet.
  struct Connection {
    FileDescriptor fd;
    std::string text;
    SteadyClock::time_point deadline;
  };
  std::vector<Connection> connections;  // oldest first

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Entries 0 and 1 are fixed and connection i sits at i + 2. The array is rebuilt each round
      // because connections come and go.
      std::vector<pollfd> polled = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      for (const auto& c : connections) polled.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), poll_timeout_ms()) < 0) {
        if (errno == EINTR) continue;
        log::error(kLog, "Polling the instance socket failed: {}", std::strerror(errno));
        return;
      }
      // The destructor's byte arrives here. A stop request alone would not wake a poll that waits
      // without a timeout.
      if (polled[1].revents != 0) return;
      // Connections first: their indices follow the two fixed entries.
      std::vector<bool> ended(connections.size(), false);
      for (std::size_t i = 0; i < connections.size(); ++i) {
        // Tests for any event, not just POLLIN, so a hang-up or error also reaches read_from,
        // which then ends the connection.
        if (polled[i + 2].revents != 0) ended[i] = read_from(connections[i]);
      }
      const auto now = SteadyClock::now();
      for (std::size_t i = 0; i < connections.size(); ++i) {
        if (!ended[i] && now >= connections[i].deadline) {
          log::warn(kLog, "Ignoring a connection on the instance socket that sent nothing in time");
          ended[i] = true;
        }
      }
      std::vector<Connection> open;
      for (std::size_t i = 0; i < connections.size(); ++i)
        if (!ended[i]) open.push_back(std::move(connections[i]));
      connections = std::move(open);
      // Comes last because accept_one changes the list that the indices above refer to. One
      // connection is taken per round; if more are queued, the next poll returns at once.
      if (polled[0].revents != 0) accept_one();
    }
  }

  int poll_timeout_ms() const {
    if (connections.empty()) return -1;
    SteadyClock::time_point first = connections.front().deadline;
    for (const auto& c : connections) first = std::min(first, c.deadline);
    // Rounded up, so with 0.4 ms left poll waits 1 ms; rounding down would give 0 and spin until
    // the deadline. A deadline already past gives 0, not a negative value, which poll takes as no
    // limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - SteadyClock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
  }

  void accept_one() {
    FileDescriptor client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) return;
    // Comes before the cap, so a connection from another user cannot push out a waiting one.
    if (!peer_is_this_user(client.get())) {
      log::warn(kLog, "Ignoring a connection from another user on the instance socket");
      return;
    }
    if (connections.size() >= options.max_connections) {
      log::warn(kLog, "Too many connections wait on the instance socket; dropping the oldest");
      connections.erase(connections.begin());
    }
    // The deadline is fixed at acceptance and covers the whole message; bytes that arrive later do
    // not extend it.
    connections.push_back({std::move(client), {}, SteadyClock::now() + options.read_limit});
  }

  // Reads what the connection has; true once it is done with (its message
  // ended and was handed on, or it failed).
  bool read_from(Connection& c) {
    for (;;) {
      char buf[4096];
      const ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Drained for now but not ended: the text so far stays in the connection, and the next poll
      // round continues it.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0) return true;
      if (n == 0) break;
      c.text.append(buf, static_cast<std::size_t>(n));
      if (c.text.size() > kMaxMessage) {
        log::warn(kLog, "Ignoring an oversized message on the instance socket");
        return true;
      }
    }
    auto launch = parse_launch(c.text);
    if (!launch) {
      log::warn(kLog, "Ignoring a malformed message on the instance socket");
      return true;
    }
    log::info(kLog, "A second launch handed over {} arguments", launch->args.size());
    if (main_thread) {
      // The task carries its own copies of the callback and the launch, so it does not touch Impl
      // when it runs later. The member keeps its callback for further launches.
      main_thread->post([fn = on_launch, l = std::move(*launch)]() mutable { fn(std::move(l)); });
    } else {
      on_launch(std::move(*launch));
    }
    return true;
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: the thread uses Impl through a raw pointer, so it is woken and joined before
// anything is released. Without a serve call there is no thread to join. Must not run inside a
// callback on the listener thread, which would then join itself.
SingleInstance::~SingleInstance() {
  impl_->thread.request_stop();
  const char byte = 1;
  (void)!::write(impl_->wake_write.get(), &byte, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  std::filesystem::remove(impl_->path, ec);
}

void SingleInstance::serve(std::function<void(SecondLaunch)> on_launch, MainThread* main_thread) {
  if (impl_->thread.joinable()) return;
  // Both fields are set before the thread starts and stay unchanged after, so the thread reads
  // them without a lock.
  impl_->on_launch = std::move(on_launch);
  impl_->main_thread = main_thread;
  Impl* raw = impl_.get();
  impl_->thread = spawn_named("single-instance", [raw](std::stop_token stop) { raw->serve(stop); });
}

std::expected<std::filesystem::path, std::string> default_socket_path(const std::string& identifier) {
  // Empty and relative values count as unset. With /run/user/1000 and the identifier "app" the
  // result is /run/user/1000/app.sock.
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    return std::filesystem::path(runtime) / (identifier + ".sock");
  }
  std::filesystem::path base;
  if (const char* cache = ::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    base = cache;
  } else if (const char* home = ::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return std::unexpected("neither XDG_RUNTIME_DIR nor HOME is set");
  }
  // With only HOME=/home/dana set, the identifier "app" gives /home/dana/.cache/app/instance.sock.
  const auto dir = base / identifier;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return dir / "instance.sock";
}

std::expected<Claim, std::string> claim_single_instance(const std::filesystem::path& socket,
                                                        const SecondLaunch& mine, SingleInstanceOptions options) {
  auto addr = address_of(socket);
  if (!addr) return std::unexpected(addr.error());
  // The second round is for a lost race: two launches both find nobody, the other binds first,
  // bind here fails with EADDRINUSE, and the next hand_over reaches the winner.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ReachResult r = hand_over(socket, mine);
    switch (r.reach) {
      case Reach::Sent:
        return Claim{nullptr, true};
      case Reach::Untrusted:
      case Reach::Failed:
        return std::unexpected(r.detail);
      case Reach::NobodyListens:
        break;
    }
    // Nobody listens: a socket left behind by an instance that died goes.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(errno_text("cannot remove the stale instance socket"));
    }
    // Non-blocking: a connection that goes before it is accepted must not
    // stop the listener.
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(errno_text("cannot create a socket"));
    // The mask makes bind create the socket file without rights for group and others. It applies
    // to the whole process, so it is put back at once, with bind's errno saved first.
    const mode_t old = ::umask(0077);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    const int bind_errno = errno;
    ::umask(old);
    if (bound != 0) {
      if (bind_errno == EADDRINUSE) continue;  // another launch won the race: hand over to it
      errno = bind_errno;
      return std::unexpected(errno_text("cannot bind the instance socket"));
    }
    // From here on the kernel queues connections and their data, although nothing accepts them
    // until serve runs.
    if (::listen(fd.get(), 16) != 0) return std::unexpected(errno_text("cannot listen"));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("cannot create a pipe"));
    auto impl = std::make_unique<SingleInstance::Impl>();
    impl->path = socket;
    impl->options = options;
    impl->listener = std::move(fd);
    impl->wake_read = FileDescriptor(pipe_fds[0]);
    impl->wake_write = FileDescriptor(pipe_fds[1]);
    return Claim{std::make_unique<SingleInstance>(std::move(impl)), false};
  }
  return std::unexpected("another instance keeps taking the instance socket");
}

}  // namespace vumo::shell
