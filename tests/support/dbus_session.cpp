/*
 * Runs a dbus-daemon child and hands out the address it prints. start() spawns the daemon, reads
 * its standard output until the first line is complete, and only then builds the object around the
 * child and that line. The destructor kills the daemon and reaps it.
 */
#include "tests/support/dbus_session.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/process/process.h"

namespace vumo::testing {

struct DbusSession::State {
  process::Child child;
  std::string address;
};

DbusSession::DbusSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
DbusSession::DbusSession(DbusSession&&) noexcept = default;
DbusSession& DbusSession::operator=(DbusSession&&) noexcept = default;

DbusSession::~DbusSession() {
  // A moved-from object has no state and no daemon to end; address() and export_address() must not
  // be called on it.
  if (!state_) return;
  state_->child.kill();
  (void)state_->child.wait();
}

const std::string& DbusSession::address() const { return state_->address; }

void DbusSession::export_address() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", state_->address.c_str(), 1);
}

std::expected<DbusSession, std::string> DbusSession::start(std::chrono::milliseconds limit) {
  auto child = process::Child::spawn(
      {.program = "/usr/bin/dbus-daemon",
       .args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
       .env_set = {}});
  if (!child) return std::unexpected("cannot start dbus-daemon: " + child.error().message());
  auto out = child->take_stdout();
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The address may arrive in several reads, so the loop goes on until the newline. The time left
  // is computed anew each round, which makes `limit` bound the whole wait.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      child->kill();
      (void)child->wait();
      return std::unexpected("dbus-daemon printed no address in time");
    }
    char buf[512];
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) {
      (void)child->wait();
      return std::unexpected("dbus-daemon ended before printing its address");
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  auto state = std::make_unique<State>(State{std::move(*child), line.substr(0, line.find('\n'))});
  return DbusSession(std::move(state));
}

}  // namespace vumo::testing
