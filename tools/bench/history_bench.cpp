// Times the history's retention at scale: the step that runs after every
// dictation (save one entry, then keep the newest `history_limit` unsaved
// dictations) and lowering the limit from N to 5, over N stored dictations
// that each have a recording. Prints one line of JSON.
//
//   vumo-history-bench [rows=10000] [runs=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "managers/history/history_manager.h"
#include "tests/support/history_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace vumo::history;
using Ms = std::chrono::duration<double, std::milli>;

class BenchSettings final : public HistorySettings {
 public:
  RetentionSettings retention{RecordingRetentionPeriod::PreserveLimit, 0};
  RetentionSettings load_retention() override { return retention; }
  Result<void> store_history_limit(std::uint64_t limit) override {
    retention.history_limit = limit;
    return {};
  }
  Result<void> store_retention_period(RecordingRetentionPeriod period) override {
    retention.period = period;
    return {};
  }
};

void fail(const std::string& what) {
  std::fprintf(stderr, "history bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  char pattern[] = "/tmp/vumo-history-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("cannot make a folder");
  const fs::path dir = pattern;

  auto settings = std::make_shared<BenchSettings>();
  auto made = HistoryManager::create(dir, {nullptr, settings, nullptr});
  if (!made) fail(made.error());
  auto manager = *made;
  vumo::history::testing::fill_dictations(dir, rows);

  // One dictation: save its entry, then retention at a limit of N.
  settings->retention.history_limit = static_cast<std::uint64_t>(rows);
  std::vector<double> per_dictation;
  for (int run = 0; run < runs; ++run) {
    HistoryEntry entry;
    entry.file_name = "new-" + std::to_string(run) + ".wav";
    std::ofstream(manager->recordings_dir() / entry.file_name, std::ios::binary) << "RIFF";
    entry.timestamp = 1'800'000'000 + run;
    entry.transcription_text = "a new dictation";
    const auto start = std::chrono::steady_clock::now();
    if (auto saved = manager->save_entry(entry); !saved) fail(saved.error());
    if (auto cleaned = manager->cleanup_old_entries(); !cleaned) fail(cleaned.error());
    per_dictation.push_back(Ms(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(per_dictation.begin(), per_dictation.end());

  // Lowering the limit to 5.
  settings->retention.history_limit = 5;
  const auto start = std::chrono::steady_clock::now();
  if (auto cleaned = manager->cleanup_old_entries(); !cleaned) fail(cleaned.error());
  const double lowered = Ms(std::chrono::steady_clock::now() - start).count();
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(manager->recordings_dir())) ++left;

  std::printf(
      "{\"rows\":%d,\"save_and_retention_ms_median\":%.1f,\"save_and_retention_ms_max\":%.1f,"
      "\"lower_limit_to_5_ms\":%.1f,\"recordings_left\":%zu}\n",
      rows, per_dictation[per_dictation.size() / 2], per_dictation.back(), lowered, left);
  fs::remove_all(dir);
  return 0;
}
