// How often the threads of this process with a given name have woken up,
// and whether they sleep now: for tests that an idle thread sleeps rather
// than polls.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace vumo::testing {

// The context switches so far of this process's threads named `name` (the
// name the kernel keeps, 15 characters at most): each is one wake-up.
inline std::uint64_t wakeups_of_threads(std::string_view name) {
  std::uint64_t total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    if (FILE* f = std::fopen((task + "/comm").c_str(), "r")) {
      char buf[32] = {};
      if (std::fgets(buf, sizeof buf, f)) comm = buf;
      std::fclose(f);
    }
    if (comm.substr(0, comm.find('\n')) != name) continue;
    if (FILE* f = std::fopen((task + "/status").c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned long long n = 0;
        if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
            std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
          total += n;
      }
      std::fclose(f);
    }
  }
  ::closedir(dir);
  return total;
}

// Whether this process has threads named `name` and every one of them is
// blocked (state S or D in /proc), waiting for something to wake it.
inline bool threads_asleep(std::string_view name) {
  int found = 0;
  bool asleep = true;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    if (FILE* f = std::fopen((task + "/comm").c_str(), "r")) {
      char buf[32] = {};
      if (std::fgets(buf, sizeof buf, f)) comm = buf;
      std::fclose(f);
    }
    if (comm.substr(0, comm.find('\n')) != name) continue;
    ++found;
    if (FILE* f = std::fopen((task + "/stat").c_str(), "r")) {
      // "pid (comm) state ...": the state follows the last parenthesis.
      char line[512] = {};
      const bool read = std::fgets(line, sizeof line, f) != nullptr;
      std::fclose(f);
      const char* close = read ? std::strrchr(line, ')') : nullptr;
      asleep = asleep && close && (close[2] == 'S' || close[2] == 'D');
    }
  }
  ::closedir(dir);
  return found > 0 && asleep;
}

}  // namespace vumo::testing
