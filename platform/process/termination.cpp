#include "platform/process/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/sync/thread.h"

namespace vumo::process {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end, read by the handler (which may run on any thread).
std::atomic<int> g_write_fd{-1};

extern "C" void on_termination_signal(int signal) {
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(fd, &byte, 1);  // a full pipe drops the signal: one is pending already
  }
  errno = saved;
}

}  // namespace

std::expected<void, std::string> watch_termination_signals(std::function<void(int signal)> handler) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return std::unexpected(std::string("the termination signals are watched already"));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(std::string("cannot create the signal pipe: ") + std::strerror(errno));
  }
  // The reader blocks; only the handler's end must never block.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
  g_write_fd.store(fds[1]);

  try {
    std::thread([read_fd = fds[0], handler = std::move(handler)] {
      set_current_thread_name("signals");
      for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(read_fd, &byte, 1);
        if (n == 1) {
          handler(static_cast<int>(byte));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot start the signal thread: ") + e.what());
  }

  struct sigaction sa {};
  sa.sa_handler = on_termination_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signal : kSignals) {
    if (::sigaction(signal, &sa, nullptr) != 0) {
      return std::unexpected("cannot handle " + termination_signal_name(signal) + ": " + std::strerror(errno));
    }
  }
  return {};
}

std::string termination_signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

}  // namespace vumo::process
