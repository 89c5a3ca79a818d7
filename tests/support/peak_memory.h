// The peak memory of processes while a test does something large: a thread
// samples the summed proportional set size (PSS: each shared page split
// among the processes that map it, so a freshly forked child does not count
// its parent's memory twice) every few milliseconds. Memory targets are
// checked with it as a bound ("stays under N MiB above where it started"),
// never as a timing.
//
//   PeakMemory watch([] { return std::vector<pid_t>{::getpid()}; });
//   import_a_huge_file();
//   EXPECT_LT(watch.growth_mib(), 64.0);
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vumo::testing {

// The proportional set size of one process in bytes; 0 once it is gone.
inline std::uint64_t pss_bytes(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stoull(line.substr(4)) * 1024;
  }
  return 0;
}

// The part of the PSS that is the process's own data (anonymous and shared
// memory), without the pages of mapped files. A program's libraries are
// shared with every other copy of it running: their share of the PSS moves
// as those come and go (other tests' web views, say), which is noise to a
// bound on what the process itself holds.
inline std::uint64_t pss_data_bytes(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::uint64_t kib = 0;
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss_Anon:", 0) == 0) kib += std::stoull(line.substr(9));
    if (line.rfind("Pss_Shmem:", 0) == 0) kib += std::stoull(line.substr(10));
  }
  return kib * 1024;
}

// `root` and every process below it.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A child belongs to the thread that started it.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) {
        if (std::find(out.begin(), out.end(), child) == out.end()) out.push_back(child);
      }
    }
  }
  return out;
}

class PeakMemory {
 public:
  using Pids = std::function<std::vector<pid_t>()>;
  // What one process counts: `pss_bytes` or `pss_data_bytes`.
  using Measure = std::uint64_t (*)(pid_t);
  explicit PeakMemory(Pids pids, Measure measure = pss_bytes,
                      std::chrono::milliseconds period = std::chrono::milliseconds(10))
      : pids_(std::move(pids)), measure_(measure), start_(sample()), peak_(start_) {
    thread_ = std::jthread([this, period](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const std::uint64_t now = sample();
        std::uint64_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;

  std::uint64_t start_bytes() const { return start_; }
  std::uint64_t peak_bytes() const { return std::max(peak_.load(), sample()); }
  // How far the peak rose above the start, in MiB.
  double growth_mib() const { return static_cast<double>(peak_bytes() - start_) / (1 << 20); }

 private:
  std::uint64_t sample() const {
    std::uint64_t total = 0;
    for (pid_t pid : pids_()) total += measure_(pid);
    return total;
  }

  Pids pids_;
  Measure measure_;
  std::uint64_t start_;
  std::atomic<std::uint64_t> peak_;
  std::jthread thread_;
};

}  // namespace vumo::testing
