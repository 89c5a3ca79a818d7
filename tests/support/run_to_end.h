// Runs a program to its end, for tests that need another program's effect
// (`xdotool` sending keys as another X client, say).
//
//   auto status = vumo::testing::run_to_end({"xdotool", "key", "a"}, 30s, {"DISPLAY=:7"});
//   ASSERT_EQ(status, std::optional<int>(0));
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/poll.h"

namespace vumo::testing {

// Runs `argv` (a program found on the PATH) with this process's environment,
// where each of `environment` ("NAME=value") takes the place of the
// variable of its name; waits for it at most `limit`. Its exit status, or
// nothing when it could not start, ended by a signal, or outlived the limit
// (then it is killed).
inline std::optional<int> run_to_end(std::vector<std::string> argv, std::chrono::milliseconds limit,
                                     const std::vector<std::string>& environment = {}) {
  std::vector<std::string> env_text = environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto named = [&](const std::string& set) {
      const auto eq = set.find('=');
      return eq != std::string::npos && entry.compare(0, eq + 1, set, 0, eq + 1) == 0;
    };
    bool replaced = false;
    for (const auto& set : environment) replaced = replaced || named(set);
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> args, env;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return std::nullopt;
  int status = 0;
  if (!poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

}  // namespace vumo::testing
