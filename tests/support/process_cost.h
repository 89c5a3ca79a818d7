// What a process and the processes below it cost, read from /proc: memory
// as proportional set size (shared pages split among the processes that map
// them, so the figures of a tree add up), CPU time and context switches.
//
//   ProcessSample before = sample_tree(app.pid());
//   ... the work ...
//   ProcessSample after = sample_tree(app.pid());
//   for (const auto& row : cost_between(before, after, seconds)) print(row);
//   for (const auto& row : thread_cost_between(before, after)) print(row);
//
// For benchmarks of the desktop application; the numbers are the kernel's,
// so a loaded machine shows in them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vumo::testing {

// One named group of a process's threads (threads that share a name, such
// as a pool's, count together).
struct ThreadGroupState {
  std::string name;            // the kernel's name of the threads (15 characters at most)
  std::uint64_t threads = 0;   // how many live threads have it
  std::uint64_t cpu_ns = 0;    // run time from the scheduler's nanosecond counters
  std::uint64_t switches = 0;  // voluntary and forced context switches
};

struct ProcessState {
  pid_t pid = 0;
  // "vumo", "worker" (vumo --transcribe-worker), or the kernel's name
  // (WebKitWebProcess, WebKitNetworkProcess, ...).
  std::string role;
  std::uint64_t pss_kib = 0;
  std::uint64_t anonymous_kib = 0;  // Pss_Anon: the process's own heap and stacks
  double cpu_seconds = 0;           // user + system, the process's life so far
  std::uint64_t switches = 0;       // context switches of its live threads
  std::vector<ThreadGroupState> threads;  // by name
};

struct ProcessSample {
  std::chrono::steady_clock::time_point at;
  std::vector<ProcessState> processes;  // the root first, then its children, theirs, ...
};

// The process `root` and every process below it now.
ProcessSample sample_tree(pid_t root);

// Per process present in both samples: CPU share of one core and switches
// per second between them, with the later memory figures.
struct ProcessCost {
  ProcessState state;  // as in `after`
  double cores = 0;
  double switches_per_second = 0;
};
std::vector<ProcessCost> cost_between(const ProcessSample& before, const ProcessSample& after);

// Per thread name of each process present in both samples: CPU share of one
// core and wake-ups a second between them. Threads that ended between the
// samples are missing from `after`, and their share with them.
struct ThreadCost {
  pid_t pid = 0;
  std::string role;  // the process's
  std::string name;
  std::uint64_t threads = 0;
  double cores = 0;
  double switches_per_second = 0;
};
std::vector<ThreadCost> thread_cost_between(const ProcessSample& before, const ProcessSample& after);

// One line per process, and a total line, for a benchmark's output:
// "<label> <role> pid=<pid> pss_mib=<..> anon_mib=<..> [cpu=<..> wakeups_per_s=<..>]".
std::string describe(const std::string& label, const ProcessSample& sample);
std::string describe(const std::string& label, const std::vector<ProcessCost>& costs);
// "<label> <role> pid=<pid> thread=<name> threads=<n> cpu=<..> wakeups_per_s=<..>"
// for each thread group that ran or woke at all.
std::string describe(const std::string& label, const std::vector<ThreadCost>& costs);

}  // namespace vumo::testing
