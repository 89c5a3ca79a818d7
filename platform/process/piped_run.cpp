#include "platform/process/piped_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <tuple>

namespace vumo::process {

std::string PipedRunError::text() const {
  if (kind == Kind::Cancelled) return "cancelled";
  return os_error_text(code.value());
}

namespace {

constexpr int kPollSliceMs = 10;

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::error_code errno_code() { return {errno, std::system_category()}; }

// Reads what is there; false at the end of the stream.
std::expected<bool, std::error_code> drain(int fd, std::string& into) {
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return std::unexpected(errno_code());
  }
}

}  // namespace

std::expected<PipedOutput, PipedRunError> run_with_input(const SpawnOptions& options, std::string_view input,
                                                         const CancelToken& cancel) {
  ignore_sigpipe();
  auto spawned = Child::spawn(options);
  if (!spawned) return std::unexpected(PipedRunError{PipedRunError::Kind::Spawn, spawned.error()});
  Child child = std::move(*spawned);
  file::FileDescriptor in = child.take_stdin();
  file::FileDescriptor out = child.take_stdout();
  file::FileDescriptor err = child.take_stderr();
  for (int fd : {in.get(), out.get(), err.get()}) set_nonblocking(fd);

  auto fail = [&](PipedRunError e) -> std::expected<PipedOutput, PipedRunError> {
    child.kill();
    (void)child.wait();
    return std::unexpected(e);
  };

  PipedOutput result;
  std::size_t written = 0;
  if (input.empty()) in.reset();
  while (out || err) {
    if (cancel.is_cancelled()) return fail({PipedRunError::Kind::Cancelled, {}});
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (in) { in_slot = static_cast<int>(count); fds[count++] = {in.get(), POLLOUT, 0}; }
    if (out) { out_slot = static_cast<int>(count); fds[count++] = {out.get(), POLLIN, 0}; }
    if (err) { err_slot = static_cast<int>(count); fds[count++] = {err.get(), POLLIN, 0}; }
    int ready = ::poll(fds.data(), count, kPollSliceMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail({PipedRunError::Kind::Io, errno_code()});
    }
    if (ready == 0) continue;
    if (in_slot >= 0 && fds[in_slot].revents) {
      for (;;) {
        ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
          if (written == input.size()) break;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        written = input.size();  // the program does not read: the input ends here
        break;
      }
      if (written == input.size()) in.reset();
    }
    for (auto [slot, fd, into] : {std::tuple{out_slot, &out, &result.out}, std::tuple{err_slot, &err, &result.err}}) {
      if (slot < 0 || !fds[slot].revents) continue;
      auto more = drain(fd->get(), *into);
      if (!more) return fail({PipedRunError::Kind::Io, more.error()});
      if (!*more) fd->reset();
    }
  }
  in.reset();
  for (;;) {
    if (cancel.is_cancelled()) return fail({PipedRunError::Kind::Cancelled, {}});
    auto status = child.try_wait();
    if (!status) return fail({PipedRunError::Kind::Io, status.error()});
    if (*status) {
      result.status = **status;
      return result;
    }
    cancel.wait_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vumo::process
