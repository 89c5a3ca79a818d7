// Times the history's retention at scale, on the path the application takes:
// the step that runs after every dictation (save one entry, then the
// cleanup it asks for on the history's cleanup thread, which keeps the
// newest `history_limit` unsaved dictations) and lowering the limit from N
// to 5 (the command's cleanup, on that thread, waited for), over N stored
// dictations that each have a recording. While the limit is lowered,
// dictations are saved beside it, each asking for its cleanup as a
// dictation does, and another connection keeps trying to take the database
// for itself: the longest stretch it could not is the longest the cleanup
// held the database. Prints one line of JSON.
//
//   vumo-history-bench [rows=10000] [runs=5]
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "managers/history/history_manager.h"
#include "tests/support/history_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace fixtures = vumo::history::testing;
using namespace vumo::history;
using Ms = std::chrono::duration<double, std::milli>;
using Steady = std::chrono::steady_clock;

void fail(const std::string& what) {
  std::fprintf(stderr, "history bench: %s\n", what.c_str());
  std::exit(1);
}

HistoryEntry dictation(const HistoryManager& manager, const std::string& name, std::int64_t timestamp) {
  HistoryEntry entry;
  entry.file_name = name;
  fixtures::write_file(manager.recordings_dir() / name);
  entry.timestamp = timestamp;
  entry.transcription_text = "a new dictation";
  return entry;
}

// Takes the database for itself (an exclusive lock, which waits for no
// one) as often as it can until stopped, and keeps the longest time between
// two takes.
class HoldProbe {
 public:
  explicit HoldProbe(const fs::path& db_path) {
    if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) fail("the probe cannot open the database");
    thread_ = std::jthread([this](std::stop_token stop) {
      auto last = Steady::now();
      while (!stop.stop_requested()) {
        if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
          sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
          const auto now = Steady::now();
          longest_ = std::max(longest_, Ms(now - last).count());
          last = now;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~HoldProbe() { sqlite3_close(db_); }
  // Stops the probe; the longest stretch in milliseconds.
  double stop() {
    thread_.request_stop();
    thread_.join();
    return longest_;
  }

 private:
  sqlite3* db_ = nullptr;
  double longest_ = 0;
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  char pattern[] = "/tmp/vumo-history-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("cannot make a folder");
  const fs::path dir = pattern;

  auto settings = std::make_shared<fixtures::FakeSettings>();
  settings->retention = {RecordingRetentionPeriod::PreserveLimit, 0};
  auto made = HistoryManager::create(dir, {nullptr, settings, nullptr});
  if (!made) fail(made.error());
  auto manager = *made;
  fixtures::fill_dictations(dir, rows);

  // One dictation: save its entry, then retention at a limit of N.
  settings->retention.history_limit = static_cast<std::uint64_t>(rows);
  std::vector<double> per_dictation;
  for (int run = 0; run < runs; ++run) {
    const auto entry = dictation(*manager, "new-" + std::to_string(run) + ".wav", 1'800'000'000 + run);
    const auto start = Steady::now();
    if (auto saved = manager->save_entry(entry); !saved) fail(saved.error());
    std::promise<Result<void>> cleaned;
    manager->request_cleanup([&cleaned](const Result<void>& result) { cleaned.set_value(result); });
    if (auto result = cleaned.get_future().get(); !result) fail(result.error());
    per_dictation.push_back(Ms(Steady::now() - start).count());
  }
  std::sort(per_dictation.begin(), per_dictation.end());

  // Lowering the limit to 5, with dictations saved meanwhile.
  settings->retention.history_limit = 5;
  HoldProbe probe(manager->db_path());
  std::atomic<bool> cleaning{true};
  int saves = 0;
  int failed_saves = 0;
  double longest_save = 0;
  std::jthread saver([&] {
    for (int n = 0; cleaning.load(); ++n) {
      const auto entry = dictation(*manager, "meanwhile-" + std::to_string(n) + ".wav", 1'900'000'000 + n);
      const auto start = Steady::now();
      auto saved = manager->save_entry(entry);
      longest_save = std::max(longest_save, Ms(Steady::now() - start).count());
      manager->request_cleanup();
      ++saves;
      if (!saved) {
        ++failed_saves;
        std::fprintf(stderr, "history bench: a save meanwhile failed: %s\n", saved.error().c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = Steady::now();
  if (auto cleaned = manager->cleanup_old_entries(); !cleaned) fail(cleaned.error());
  const double lowered = Ms(Steady::now() - start).count();
  cleaning = false;
  saver.join();
  const double longest_hold = probe.stop();
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(manager->recordings_dir())) ++left;

  std::printf(
      "{\"rows\":%d,\"save_and_retention_ms_median\":%.1f,\"save_and_retention_ms_max\":%.1f,"
      "\"lower_limit_to_5_ms\":%.1f,\"longest_hold_ms\":%.1f,\"saves_meanwhile\":%d,\"failed_saves\":%d,"
      "\"longest_save_ms\":%.1f,\"recordings_left\":%zu}\n",
      rows, per_dictation[per_dictation.size() / 2], per_dictation.back(), lowered, longest_hold, saves,
      failed_saves, longest_save, left);
  fs::remove_all(dir);
  return 0;
}
