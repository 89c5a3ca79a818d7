// A private D-Bus session bus for tests.
//
//   auto bus = vumo::testing::DbusSession::start();   // nullopt: no dbus-daemon
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
//
// Runs `dbus-daemon --session --nofork --print-address` as a child of the
// test; the destructor kills and reaps it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace vumo::testing {

class DbusSession {
 public:
  // Starts the daemon and waits (at most `limit`) for its address.
  static std::expected<DbusSession, std::string> start(
      std::chrono::milliseconds limit = std::chrono::seconds(10));

  DbusSession(DbusSession&&) noexcept;
  DbusSession& operator=(DbusSession&&) noexcept;
  ~DbusSession();

  const std::string& address() const;
  // Sets DBUS_SESSION_BUS_ADDRESS for this process (and its children).
  void export_address() const;

 private:
  struct State;
  explicit DbusSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vumo::testing
