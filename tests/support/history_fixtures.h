// Test helpers for the history: a scratch data directory, a settings fake
// that can hold cleanups, raw SQL on a database file (to build fixtures the
// way older versions of the application left them), a pinned time zone, and
// a long history of dictations with their recordings (for tests and
// benchmarks at scale).
#pragma once

#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "managers/history/history_manager.h"
#include "tests/support/wav_bytes.h"

namespace vumo::history::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vumo-history-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Settings kept in memory. Every cleanup starts by reading the retention
// rule, so the fake also tells on which thread each cleanup ran, and can
// hold cleanups at their start (`hold`, `release`).
class FakeSettings final : public HistorySettings {
 public:
  RetentionSettings retention;
  int writes = 0;

  // Who read the rule: a cleanup's thread and its CPU priority (nice).
  struct Reader {
    std::string thread;
    int priority = 0;
  };

  RetentionSettings load_retention() override {
    std::unique_lock lock(mutex_);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    readers_.push_back({name, getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))});
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    return retention;
  }
  // From now on every cleanup waits at its start until `release`.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until the rule was read `count` times (true), at most 20 s.
  bool wait_for_readers(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return readers_.size() >= count; });
  }
  std::vector<Reader> readers() {
    std::lock_guard lock(mutex_);
    return readers_;
  }
  Result<void> store_history_limit(std::uint64_t limit) override {
    ++writes;
    retention.history_limit = limit;
    return {};
  }
  Result<void> store_retention_period(RecordingRetentionPeriod period) override {
    ++writes;
    retention.period = period;
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<Reader> readers_;
};

// Direct access to a database file, bypassing the manager.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err != nullptr ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(message + " in: " + sql);
    }
  }

  // Every row of a query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  sqlite3* raw() const { return db_; }

  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    if (r.empty() || r[0].empty()) throw std::runtime_error("no value for: " + sql);
    return r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content = "RIFF") {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file name the application gives the recording of a dictation made at
// `timestamp`.
inline std::string dictation_file_name(std::int64_t timestamp) {
  return "vumo-" + std::to_string(timestamp) + ".wav";
}

// Adds `count` dictations to the history in `data_dir` as the application
// stores them (made first when there is none): oldest first, one a second
// from `first_timestamp`, each with a transcript and its recording (a tenth
// of a second of 16 kHz audio, `dictation_file_name`) in the recordings
// folder. One transaction: ten thousand entries take a second, not the
// minutes ten thousand saves of their own would.
inline void fill_dictations(const std::filesystem::path& data_dir, int count,
                            std::int64_t first_timestamp = 1765700000) {
  auto made = HistoryManager::create(data_dir, {});
  if (!made) throw std::runtime_error("cannot make the history: " + made.error());
  const std::filesystem::path recordings = (*made)->recordings_dir();
  std::string samples;
  for (int i = 0; i < 1600; ++i) vumo::testing::put16(samples, static_cast<std::uint16_t>((i % 40 - 20) * 800));
  const std::string wav = vumo::testing::wav_bytes({}, samples);

  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  const auto fail = [&](const std::string& what) {
    std::string message = what + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    throw std::runtime_error(message);
  };
  if (sqlite3_open((*made)->db_path().c_str(), &db) != SQLITE_OK) fail("cannot open the history");
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot begin");
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
                         "post_process_requested, language, language_source) VALUES (?1, ?2, 0, ?3, ?4, 0, 'en', 'model')",
                         -1, &insert, nullptr) != SQLITE_OK)
    fail("cannot prepare the insert");
  for (int i = 0; i < count; ++i) {
    const std::int64_t timestamp = first_timestamp + i;
    const std::string name = dictation_file_name(timestamp);
    const std::string title = make_title(timestamp);
    const std::string text =
        "Dictation number " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.";
    write_file(recordings / name, wav);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, timestamp);
    sqlite3_bind_text(insert, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("cannot insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  insert = nullptr;
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot commit");
  sqlite3_close(db);
}

// Time zones without daylight saving and with it (southern hemisphere, so
// January is summer time), as POSIX rules that need no zone database.
inline constexpr const char* kUtc = "UTC0";
inline constexpr const char* kAuckland = "NZST-12NZDT,M9.5.0,M4.1.0/3";

}  // namespace vumo::history::testing
