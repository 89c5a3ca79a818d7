// Test helpers for the history: a scratch data directory, a settings fake,
// raw SQL on a database file (to build fixtures the way older versions of the
// application left them), a long-used history of many dictations (shared with
// the history benchmark) and a pinned time zone.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "managers/history/history_manager.h"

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

class FakeSettings final : public HistorySettings {
 public:
  RetentionSettings retention;
  int writes = 0;

  RetentionSettings load_retention() override { return retention; }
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

// A history used for a long time: `count` unsaved dictations, oldest first
// (one second apart from `first_timestamp` on), each with its text and a
// small recording "dictation-<n>.wav" in `recordings`, stored straight into
// the set-up database `db_path` in one transaction.
inline void fill_dictations(const std::filesystem::path& db_path, const std::filesystem::path& recordings, int count,
                            std::int64_t first_timestamp = 1'700'000'000) {
  RawDb db(db_path);
  db.exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db.raw(),
                         "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
                         "VALUES (?1, ?2, 0, 'Recording', ?3)",
                         -1, &insert, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.raw()));
  for (int i = 0; i < count; ++i) {
    const std::string name = "dictation-" + std::to_string(i) + ".wav";
    const std::string text = "the words of dictation " + std::to_string(i);
    write_file(recordings / name);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, first_timestamp + i);
    sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc != SQLITE_DONE) {
      sqlite3_finalize(insert);
      throw std::runtime_error(sqlite3_errmsg(db.raw()));
    }
  }
  sqlite3_finalize(insert);
  db.exec("COMMIT");
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Time zones without daylight saving and with it (southern hemisphere, so
// January is summer time), as POSIX rules that need no zone database.
inline constexpr const char* kUtc = "UTC0";
inline constexpr const char* kAuckland = "NZST-12NZDT,M9.5.0,M4.1.0/3";

}  // namespace vumo::history::testing
