// A sound server socket that never serves, for tests of what a client does
// with a server that misbehaves.
//
//   FakeSoundServer server(FakeSoundServer::Mode::Silent);
//   setenv("PULSE_SERVER", server.address().c_str(), 1);
//   ... the code under test connects; server.connections() counts it ...
//
// Silent: connections are accepted and then left alone: the client's first
// request (its authentication) is never answered, as with a server that
// hangs. Refusing: that request is answered with PulseAudio's "Access
// denied" (PA_ERR_ACCESS), as a server that does not let this client in.
// Accepted connections stay open until the object goes, so a client never
// sees the connection end.
//
// Threads: one thread of its own accepts (and answers); the object belongs
// to the test's thread.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vumo::testing {

class FakeSoundServer {
 public:
  enum class Mode { Silent, Refusing };

  explicit FakeSoundServer(Mode mode) : mode_(mode) {
    static std::atomic<int> made{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("vumo-sound-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "native").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeSoundServer() {
    thread_.request_stop();
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FakeSoundServer(const FakeSoundServer&) = delete;
  FakeSoundServer& operator=(const FakeSoundServer&) = delete;

  // The address clients use (PULSE_SERVER).
  std::string address() const { return "unix:" + path_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd watched{listener_, POLLIN, 0};
      if (::poll(&watched, 1, 10) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      clients_.push_back(fd);
      ++connections_;
      if (mode_ == Mode::Refusing) refuse(fd);
    }
  }

  // Reads the client's first packet and answers it with an error reply
  // carrying PA_ERR_ACCESS. A packet is a descriptor of five big-endian
  // 32-bit words (the first is the payload's length), then the payload, a
  // tag list whose first two entries are the command and the request's tag.
  static void refuse(int fd) {
    std::uint32_t descriptor[5];
    if (!read_all(fd, descriptor, sizeof descriptor)) return;
    std::vector<unsigned char> payload(ntohl(descriptor[0]));
    if (payload.size() < 10 || !read_all(fd, payload.data(), payload.size())) return;
    std::uint32_t tag;
    std::memcpy(&tag, payload.data() + 6, 4);  // after 'L' command, 'L'
    constexpr std::uint32_t kCommandError = 0;
    constexpr std::uint32_t kAccessDenied = 1;
    unsigned char reply[15];
    reply[0] = 'L';
    const std::uint32_t command = htonl(kCommandError);
    std::memcpy(reply + 1, &command, 4);
    reply[5] = 'L';
    std::memcpy(reply + 6, &tag, 4);  // still in network order
    reply[10] = 'L';
    const std::uint32_t error = htonl(kAccessDenied);
    std::memcpy(reply + 11, &error, 4);
    const std::uint32_t header[5] = {htonl(sizeof reply), 0xFFFFFFFFu, 0, 0, 0};
    (void)!::write(fd, header, sizeof header);
    (void)!::write(fd, reply, sizeof reply);
  }

  static bool read_all(int fd, void* into, std::size_t size) {
    auto* at = static_cast<unsigned char*>(into);
    while (size > 0) {
      pollfd watched{fd, POLLIN, 0};
      if (::poll(&watched, 1, 5000) <= 0) return false;
      const ssize_t n = ::read(fd, at, size);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  Mode mode_;
  std::filesystem::path dir_;
  std::string path_;
  int listener_ = -1;
  std::vector<int> clients_;  // the serving thread's until it is joined
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

// Points PULSE_SERVER of this process at `address` for its scope.
class ScopedPulseServer {
 public:
  explicit ScopedPulseServer(const std::string& address) {
    if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
    ::setenv("PULSE_SERVER", address.c_str(), 1);
  }
  ~ScopedPulseServer() {
    if (old_) {
      ::setenv("PULSE_SERVER", old_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  ScopedPulseServer(const ScopedPulseServer&) = delete;
  ScopedPulseServer& operator=(const ScopedPulseServer&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace vumo::testing
