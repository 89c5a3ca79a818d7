// One running instance per user: the first process listens on a Unix socket,
// a later launch hands its arguments over that socket and ends.
//
//   auto claim = vumo::shell::claim_single_instance(path, {argv, cwd});
//   if (!claim) log the error and run without the service;
//   else if (claim->handed_over) exit 0;          // the running instance has them
//   else keep claim->instance for the life of the process, and once the
//        application can act on a launch:
//        claim->instance->serve([](SecondLaunch launch) { ... }, &main_thread);
//
// Claiming needs nothing but the socket, so a launch hands over before it
// opens a display or builds anything. Launches that arrive between the claim
// and `serve` wait in the socket and are served then.
//
// Trust: the socket must be owned by this user, and the process at the other
// end of every connection must run as this user (SO_PEERCRED), in both
// directions. A socket that fails either check is left alone and nothing is
// sent to it or taken from it. A socket nobody listens on (left by a crashed
// instance) is replaced.
//
// The listener runs on the thread "single-instance" and serves connections
// side by side: each has `read_limit` to send its arguments, and at most
// `max_connections` wait at once (a new one pushes out the oldest), so
// idle connections never hold up a launch. Each launch is handed to the
// callback on the given MainThread (or on that thread when none is given).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/sync/main_thread.h"

namespace vumo::shell {

struct SecondLaunch {
  std::vector<std::string> args;  // the whole argument vector
  std::string cwd;
};

struct SingleInstanceOptions {
  std::chrono::milliseconds read_limit{2000};
  std::size_t max_connections = 16;
};

class SingleInstance {
 public:
  ~SingleInstance();  // stops listening and removes the socket
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);

  // Starts serving launches (once); see the top of this file.
  void serve(std::function<void(SecondLaunch)> on_launch, MainThread* main_thread = nullptr);

 private:
  std::unique_ptr<Impl> impl_;
};

struct Claim {
  std::unique_ptr<SingleInstance> instance;  // this process is the first
  bool handed_over = false;                  // another instance got the arguments
};

// `$XDG_RUNTIME_DIR/<identifier>.sock`; without XDG_RUNTIME_DIR, a folder of
// this user's own below the cache folder. Fails when neither is known.
std::expected<std::filesystem::path, std::string> default_socket_path(const std::string& identifier);

std::expected<Claim, std::string> claim_single_instance(const std::filesystem::path& socket,
                                                        const SecondLaunch& mine,
                                                        SingleInstanceOptions options = {});

}  // namespace vumo::shell
