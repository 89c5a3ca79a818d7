/*
 * Turns text from /proc into samples of a process tree, and pairs of samples into rates.
 * sample_tree() stamps the time, walks the tree and lets collect() read each process; the two cost
 * functions match processes by pid and divide the growth of their counters by the time between the
 * stamps. The describe() overloads print the results as key=value lines. Processes and threads may
 * end during the walk, so an empty or missing file is an expected case.
 */
#include "tests/support/process_cost.h"

#include "tests/support/peak_memory.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vumo::testing {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number of a "Name:   123 kB" (or "Name:\t123") line.
std::uint64_t field_number(const std::string& text, const std::string& name) {
  // The newline and the colon pin the whole name: "Pss" must not match "SwapPss:" or "Pss_Anon:",
  // and "voluntary_ctxt_switches" is also the tail of "nonvoluntary_ctxt_switches".
  const auto at = text.find("\n" + name + ":");
  // A field on the first line has no newline before it and starts at 0; elsewhere `at + 1` steps
  // over the newline. A missing field ends up as 0.
  const auto start = at == std::string::npos ? (text.starts_with(name + ":") ? 0 : std::string::npos) : at + 1;
  if (start == std::string::npos) return 0;
  // strtoull skips the blanks or the tab after the colon and stops at the unit, so "Pss:   123 kB"
  // gives 123.
  return std::strtoull(text.c_str() + start + name.size() + 1, nullptr, 10);
}

std::string role_of(pid_t pid) {
  std::string name = slurp(fs::path("/proc") / std::to_string(pid) / "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  if (name == "vumo") {
    const std::string cmdline = slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
    // The arguments in cmdline are separated by zero bytes. The search still reaches the later
    // ones, because std::string goes by its length and not by the first zero.
    if (cmdline.find("--transcribe-worker") != std::string::npos) return "worker";
  }
  return name;
}

double cpu_seconds_of(pid_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  // The name may hold blanks: fields are counted after its closing bracket.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the bracket and the blank after it makes the state letter the first field read. That
  // is field 3 of the stat line, hence the count from 3; fields 14 and 15 are user and system time
  // in clock ticks.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // At 100 ticks a second, utime 150 and stime 50 give 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process's live threads, grouped by name, in the order first seen.
std::vector<ThreadGroupState> threads_of(pid_t pid) {
  std::vector<ThreadGroupState> groups;
  std::error_code ec;
  // For a process that has ended, `ec` takes the error and the loop has nothing to visit, so the
  // result is an empty list.
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = slurp(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string status = slurp(task.path() / "status");
    if (status.empty()) continue;  // ended meanwhile
    // schedstat: nanoseconds on the processor, waiting, and time slices.
    const std::uint64_t cpu_ns = std::strtoull(slurp(task.path() / "schedstat").c_str(), nullptr, 10);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.name == name; });
    // insert() may move the groups to new storage, so the iterator it returns replaces the old one
    // before the group is updated.
    if (group == groups.end()) group = groups.insert(groups.end(), ThreadGroupState{name});
    ++group->threads;
    group->cpu_ns += cpu_ns;
    group->switches += field_number(status, "voluntary_ctxt_switches") + field_number(status, "nonvoluntary_ctxt_switches");
  }
  return groups;
}

void collect(pid_t pid, std::vector<ProcessState>& out) {
  const std::string rollup = slurp(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  if (rollup.empty()) return;  // gone, or not ours to read
  ProcessState s;
  s.pid = pid;
  s.role = role_of(pid);
  s.pss_kib = field_number(rollup, "Pss");
  s.anonymous_kib = field_number(rollup, "Pss_Anon");
  s.cpu_seconds = cpu_seconds_of(pid);
  s.threads = threads_of(pid);
  // This sum covers live threads, so it can fall from one sample to the next when a thread ends.
  for (const auto& group : s.threads) s.switches += group.switches;
  out.push_back(std::move(s));
}

std::string mib(std::uint64_t kib) {
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << static_cast<double>(kib) / 1024.0;
  return out.str();
}

}  // namespace

ProcessSample sample_tree(pid_t root) {
  ProcessSample sample;
  // The clock is read before the walk in both samples, so the time the walk takes is not added to
  // one end alone.
  sample.at = std::chrono::steady_clock::now();
  for (pid_t pid : process_tree(root)) collect(pid, sample.processes);
  return sample;
}

std::vector<ProcessCost> cost_between(const ProcessSample& before, const ProcessSample& after) {
  std::map<pid_t, const ProcessState*> earlier;
  for (const auto& p : before.processes) earlier[p.pid] = &p;
  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  std::vector<ProcessCost> out;
  for (const auto& p : after.processes) {
    auto it = earlier.find(p.pid);
    // A process that started after `before` has no base to subtract and is left out. Samples with
    // no time between them, or in reverse order, give an empty result instead of a division by
    // zero.
    if (it == earlier.end() || seconds <= 0) continue;
    ProcessCost c{p};
    // From 1.5 to 2.5 CPU seconds over 4 seconds is 0.25 cores; a process with several busy
    // threads can exceed 1.
    c.cores = (p.cpu_seconds - it->second->cpu_seconds) / seconds;
    c.switches_per_second =
        static_cast<double>(p.switches >= it->second->switches ? p.switches - it->second->switches : 0) / seconds;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ThreadCost> thread_cost_between(const ProcessSample& before, const ProcessSample& after) {
  std::map<pid_t, const ProcessState*> earlier;
  for (const auto& p : before.processes) earlier[p.pid] = &p;
  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  std::vector<ThreadCost> out;
  if (seconds <= 0) return out;
  for (const auto& p : after.processes) {
    auto it = earlier.find(p.pid);
    if (it == earlier.end()) continue;
    for (const auto& group : p.threads) {
      const auto& was = it->second->threads;
      // Groups are matched by name, so a thread that renames itself between the samples counts in
      // its new group with its whole run time.
      auto old = std::find_if(was.begin(), was.end(), [&](const auto& g) { return g.name == group.name; });
      // A group that started between the samples counts from zero.
      const std::uint64_t cpu_before = old == was.end() ? 0 : old->cpu_ns;
      const std::uint64_t switches_before = old == was.end() ? 0 : old->switches;
      ThreadCost c{p.pid, p.role, group.name, group.threads};
      // The counters are unsigned: when threads of a group have ended, its sum may be lower than
      // before, and the subtraction would wrap to a huge number. Otherwise 500,000,000 ns over 2
      // seconds give 0.25 cores.
      c.cores = group.cpu_ns >= cpu_before ? static_cast<double>(group.cpu_ns - cpu_before) / 1e9 / seconds : 0;
      c.switches_per_second =
          group.switches >= switches_before ? static_cast<double>(group.switches - switches_before) / seconds : 0;
      out.push_back(std::move(c));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.cores > b.cores; });
  return out;
}

std::string describe(const std::string& label, const ProcessSample& sample) {
  std::ostringstream out;
  std::uint64_t total = 0;
  for (const auto& p : sample.processes) {
    out << label << " " << p.role << " pid=" << p.pid << " pss_mib=" << mib(p.pss_kib)
        << " anon_mib=" << mib(p.anonymous_kib) << "\n";
    total += p.pss_kib;
  }
  out << label << " total pss_mib=" << mib(total) << "\n";
  return out.str();
}

std::string describe(const std::string& label, const std::vector<ProcessCost>& costs) {
  std::ostringstream out;
  out.precision(3);
  double cores = 0;
  double cores_without_worker = 0;
  double switches = 0;
  for (const auto& c : costs) {
    out << label << " " << c.state.role << " pid=" << c.state.pid << " cpu=" << std::fixed << c.cores
        << " wakeups_per_s=" << std::fixed << c.switches_per_second << "\n";
    cores += c.cores;
    // Only the cores get a second total without the worker; the wake-ups in the total line include
    // it.
    if (c.state.role != "worker") cores_without_worker += c.cores;
    switches += c.switches_per_second;
  }
  out << label << " total cpu=" << std::fixed << cores << " without_worker=" << cores_without_worker
      << " wakeups_per_s=" << switches << "\n";
  return out.str();
}

std::string describe(const std::string& label, const std::vector<ThreadCost>& costs) {
  std::ostringstream out;
  out.precision(4);
  for (const auto& c : costs) {
    // Both figures must be small for a group to be dropped: 0.0001 cores with 3 switches a second
    // still gets its line.
    if (c.cores < 0.0005 && c.switches_per_second < 0.5) continue;
    // Thread names may hold blanks ("pool-spawner", "gdbus", "JS Watchdog").
    std::string name = c.name;
    // With "JS_Watchdog" in place of "JS Watchdog", a reader can split the line at blanks.
    std::replace(name.begin(), name.end(), ' ', '_');
    out << label << " " << c.role << " pid=" << c.pid << " thread=" << name << " threads=" << c.threads
        << " cpu=" << std::fixed << c.cores << " wakeups_per_s=" << std::fixed << c.switches_per_second << "\n";
  }
  return out.str();
}

}  // namespace vumo::testing
