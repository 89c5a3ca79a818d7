// `HistoryManager`: the transcription history. It owns the SQLite file
// "history.db" and the folder "recordings" (one WAV file per entry), both in
// the application data directory.
//
//   auto manager = HistoryManager::create(data_dir, {events, settings, clock});
//   if (!manager) stop_start_up("Failed to initialize history manager");
//   auto saved = (*manager)->save_entry(entry);      // emits "added"
//   (*manager)->request_cleanup();                   // retention by period or count
//
// Thread safety: every operation may be called from any thread at the same
// time as others. The manager holds no open connection: each operation opens
// its own connection and closes it before returning, and the database's file
// locking (with a busy timeout, 5 s by default) orders concurrent writers. A
// writer that finds the file locked tries again every millisecond within
// that timeout, and retention holds the file only for short transactions
// with pauses between them, so a save waits for one of them at most. An
// operation that reads before it writes (the keep mark; the set-up, when
// the file lacks part of the schema) takes the write lock before its read
// and so waits the same way: SQLite refuses at once, without waiting, a
// read still open that turns into a write while another connection holds
// the lock.
// Its one lock orders the rare replacement of a damaged file. Every
// operation blocks its caller for the duration of its queries, except
// retention: its cleanups run one at a time on the manager's own thread
// ("history-cleanup", at a low CPU priority; `RetentionRunner`), which
// the manager joins when it goes.
//
// Stored file names are only ever used inside the recordings folder: a name
// with a path separator, "." or "..", or an absolute path is refused and never
// touches the file system. An entry whose recording could not be written has
// an empty file name: it has no recording to play, delete or transcribe.
//
// A "history.db" that SQLite refuses as damaged, found at creation (by a
// quick integrity check) or by any later operation, is kept aside
// ("history.db.<UTC time>.corrupt") and replaced by a new database that
// holds every row still readable; an operation that met the damage then
// runs once more on the new database. `database_reset` tells of a copy kept
// at creation; later ones go to `Dependencies::on_database_reset`.
//
// Deleting an entry (by the user or by retention) notes its recording's name
// in the same transaction that deletes the row, and forgets it once the file
// is gone. At creation, the noted recordings that are still there are
// removed once more (`recordings_not_removed` lists those that stay), and
// the recordings that no row names and none was deleted with (an interrupted
// dictation's) are given rows of their own (without text), so that History
// shows them and can transcribe them. Finding those reads every row and the
// whole recordings folder, so the desktop leaves it out of creation
// (`Dependencies::adopt_later`) and runs it once its window is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "managers/history/history_entry.h"
#include "managers/history/retention_runner.h"

namespace vumo {
class Clock;
class EventSink;
}

namespace vumo::history {

namespace db {
class Connection;
class Statement;
}

template <class T>
using Result = std::expected<T, std::string>;

// What the retention rule keeps (the settings key `recording_retention_period`).
enum class RecordingRetentionPeriod : std::uint8_t { Never, PreserveLimit, Days3, Weeks2, Months3 };

// Exact, case-sensitive: "never", "preserve_limit", "days3", "weeks2", "months3".
std::optional<RecordingRetentionPeriod> parse_retention_period(std::string_view text);
std::string_view to_string(RecordingRetentionPeriod period);

struct RetentionSettings {
  RecordingRetentionPeriod period = RecordingRetentionPeriod::PreserveLimit;
  std::uint64_t history_limit = 0;  // unsaved dictations kept under PreserveLimit
  // The rule in force stands in for a stored value that could not be read
  // (a default the user never chose): retention deletes nothing until the
  // user sets it again.
  bool held = false;
};

// The history's view of the settings store. Reads load the stored record
// afresh on every call; writes change one field of the stored record.
class HistorySettings {
 public:
  virtual ~HistorySettings() = default;
  virtual RetentionSettings load_retention() = 0;
  virtual Result<void> store_history_limit(std::uint64_t limit) = 0;
  virtual Result<void> store_retention_period(RecordingRetentionPeriod period) = 0;
};

// A damaged "history.db" that was kept aside and replaced by a new one.
struct DatabaseReset {
  std::filesystem::path kept;  // the damaged file
  // Every row of the damaged file's table was read and carried over:
  // nothing was lost.
  bool nothing_lost = false;
};

// An unsaved dictation that retention may delete.
struct RetentionCandidate {
  std::int64_t id = 0;
  std::string file_name;
};

// The select list of every query that returns whole entries.
inline constexpr std::string_view kHistoryColumns =
    "id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
    "post_process_prompt, post_process_requested, source_name, language, language_source";

// Maps the current row of a statement that selected `kHistoryColumns` (read by
// column name). A column of the wrong type fails the whole row; an unknown
// `language_source` text reads as absent.
Result<HistoryEntry> history_entry_from_row(const db::Statement& row);

// "Recording " followed by the local date and time of `timestamp` in the form
// "%B %e, %Y - %l:%M%p" (English month names whatever the locale), or followed
// by the number itself when no date can be formed for it.
std::string make_title(std::int64_t timestamp);

// True when `file_name` names a file directly inside the recordings folder.
bool is_plain_file_name(std::string_view file_name);

// Text of the error for a file name that would leave the recordings folder.
inline constexpr std::string_view kInvalidFilePath = "Invalid file path";

class HistoryManager {
 public:
  struct Dependencies {
    std::shared_ptr<EventSink> events;           // receives "history-update-payload"
    std::shared_ptr<HistorySettings> settings;   // read by every retention cleanup
    Clock* clock = nullptr;                      // wall clock of retention; null: the system clock
    // How long a statement waits for a lock held by another connection.
    std::chrono::milliseconds busy_timeout{5000};
    // Told where a "history.db" found damaged while the application ran
    // was kept, once a fresh database has taken its place.
    std::function<void(const DatabaseReset& reset)> on_database_reset = nullptr;
    // Creation leaves `adopt_unlisted_recordings` to the caller: its cost
    // grows with the history and the recordings folder.
    bool adopt_later = false;
  };

  // Creates the recordings folder when missing, opens "history.db", imports a
  // legacy migration table, migrates the schema, adds missing columns and
  // the retention index. A damaged file is kept aside and replaced by a new
  // database. Returns the first other error met; start-up treats it as fatal.
  static Result<std::shared_ptr<HistoryManager>> create(const std::filesystem::path& app_data_dir,
                                                        Dependencies deps);
  // The same in the application data directory of this process.
  static Result<std::shared_ptr<HistoryManager>> create(Dependencies deps);

  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  // Where creation kept a damaged "history.db" before it started a new one.
  const std::optional<DatabaseReset>& database_reset() const { return database_reset_; }
  // Recordings of deleted entries that creation could not remove either.
  const std::vector<std::filesystem::path>& recordings_not_removed() const { return recordings_not_removed_; }

  // Stores a new entry (its `id` and `title` are replaced) and emits "added".
  Result<HistoryEntry> save_entry(HistoryEntry entry) const {
    return salvaging([&] { return save_entry_once(entry); });
  }

  // Applies the retention setting: deletes old or surplus unsaved dictations
  // (rows and WAV files). Reads only the rows it deletes, through an index.
  // Works in batches of a few hundred rows, each chosen and deleted in a
  // transaction of its own, with a short pause between them, so that no
  // other writer waits long whatever the number of rows. A batch that fails
  // ends the run with its error: earlier batches stay deleted, its rows and
  // the later ones stay with their files. Sends no event.
  //
  // Runs on the cleanup thread and waits for it: the result is that of the
  // run that covers this call (a call made while a cleanup runs is covered
  // by the one run that follows it).
  Result<void> cleanup_old_entries() const { return retention_.run_and_wait(); }

  // The same cleanup, asked for without waiting: `done`, when given, is told
  // the result of the run that covers it, on the cleanup thread (where it
  // must neither wait for another cleanup nor hold the manager, which joins
  // that thread when it goes).
  void request_cleanup(std::function<void(const Result<void>& result)> done = nullptr) const {
    retention_.request(std::move(done));
  }

  // Gives every recording that no row names, and that was not deleted with
  // its entry, a row of its own (no text, the time from its name or file);
  // returns how many. Only files last written before the manager was
  // created count: one written since is a dictation or an import of this
  // run, whose row comes when it is stored. So it may run while the
  // application works.
  Result<std::size_t> adopt_unlisted_recordings() const;

  // Tries again to remove the recordings of deleted entries that are still
  // there; returns those that stay.
  Result<std::vector<std::filesystem::path>> remove_deleted_recordings() const;

  // Deletes the given rows in the same batches, each batch's rows in one
  // transaction and then their WAV files; returns how many files were
  // removed. When a batch's transaction fails, its rows and the later ones
  // stay with their files. A file that cannot be removed is logged and
  // skipped.
  Result<std::size_t> delete_old_entries(const std::vector<RetentionCandidate>& candidates) const;

  // Entries newest first. Without `limit`, the whole history; with it, at most
  // min(limit, 100) entries with ids below `cursor` (when given).
  Result<PaginatedHistory> get_history_entries(std::optional<std::int64_t> cursor,
                                               std::optional<std::uint64_t> limit) const {
    return salvaging([&] { return get_history_entries_once(cursor, limit); });
  }

  // Flips the saved mark and emits "toggled"; "Query returned no rows" for an unknown id.
  Result<void> toggle_saved_status(std::int64_t id) const {
    return salvaging([&] { return toggle_saved_status_once(id); });
  }

  // The full path of a recording; "Invalid file path" for a name that would
  // leave the recordings folder or a path that is not UTF-8 text. Does not
  // check that the file exists.
  Result<std::string> get_audio_file_path(std::string_view file_name) const;

  // Removes the entry's WAV file and row and emits "deleted"; an unknown id
  // is no error. A file that cannot be removed is logged and stays behind.
  Result<void> delete_entry(std::int64_t id) const {
    return salvaging([&] { return delete_entry_once(id); });
  }

  // The entry with `id`, or nothing when no row has it.
  Result<std::optional<HistoryEntry>> get_entry_by_id(std::int64_t id) const {
    return salvaging([&] { return get_entry_by_id_once(id); });
  }
  // The same lookup, for callers on plain threads (the background job thread).
  Result<std::optional<HistoryEntry>> get_entry_by_id_blocking(std::int64_t id) const {
    return get_entry_by_id(id);
  }

  // Stores a background job's result and emits "updated". Absent values clear
  // their columns. "History entry <id> not found" when the row is gone.
  Result<HistoryEntry> update_transcription(std::int64_t id, std::string_view transcription_text,
                                            const std::optional<std::string>& post_processed_text,
                                            const std::optional<std::string>& post_process_prompt,
                                            const std::optional<std::string>& language,
                                            std::optional<LanguageSource> language_source) const {
    return salvaging([&] {
      return update_transcription_once(id, transcription_text, post_processed_text, post_process_prompt, language,
                                       language_source);
    });
  }

 private:
  // Runs `op`; when it failed on a damaged database, replaces the database
  // (`recover_from_damage`) and runs it once more.
  template <class Op>
  auto salvaging(const Op& op) const -> decltype(op()) {
    auto result = op();
    if (!result && recover_from_damage(result.error())) return op();
    return result;
  }
  // True when `error` told of damage and the database was replaced (by this
  // call or a concurrent one).
  bool recover_from_damage(const std::string& error) const;
  // Keeps the damaged file aside and starts a new database holding the rows
  // still readable; tells where the damaged file went.
  Result<DatabaseReset> salvage_damaged_database(const std::string& why) const;

  Result<HistoryEntry> save_entry_once(HistoryEntry entry) const;
  // One cleanup; ends at its next batch, with an error, once `stop` is requested.
  Result<void> cleanup_old_entries_once(const std::stop_token& stop) const;
  Result<PaginatedHistory> get_history_entries_once(std::optional<std::int64_t> cursor,
                                                    std::optional<std::uint64_t> limit) const;
  Result<void> toggle_saved_status_once(std::int64_t id) const;
  Result<void> delete_entry_once(std::int64_t id) const;
  Result<std::optional<HistoryEntry>> get_entry_by_id_once(std::int64_t id) const;
  Result<HistoryEntry> update_transcription_once(std::int64_t id, std::string_view transcription_text,
                                                 const std::optional<std::string>& post_processed_text,
                                                 const std::optional<std::string>& post_process_prompt,
                                                 const std::optional<std::string>& language,
                                                 std::optional<LanguageSource> language_source) const;

  HistoryManager(std::filesystem::path recordings_dir, std::filesystem::path db_path,
                 Dependencies deps);
  Result<void> initialize_database() const;
  // Keeps a damaged database file aside.
  Result<std::filesystem::path> keep_damaged_database() const;
  Result<db::Connection> connect() const;
  std::int64_t now_seconds() const;
  void emit(const HistoryUpdatePayload& payload) const;

  std::filesystem::path recordings_dir_;
  std::filesystem::path db_path_;
  Dependencies deps_;
  // When the manager was created, on the clock of file times.
  std::filesystem::file_time_type created_at_ = std::filesystem::file_time_type::clock::now();
  std::optional<DatabaseReset> database_reset_;
  std::vector<std::filesystem::path> recordings_not_removed_;
  mutable std::mutex salvage_mutex_;
  // Last: its thread, which uses the members above, is joined first.
  mutable RetentionRunner retention_{[this](std::stop_token stop) {
    return salvaging([&] { return cleanup_old_entries_once(stop); });
  }};
};

// The rows of a damaged history database that can still be read, by id.
struct SalvageableRows {
  std::vector<HistoryEntry> rows;
  // Every row the table held is proven to be among `rows`: the file holds
  // all its pages whole, and the table's tree read whole, or only the
  // table's root page, which then held no rows, is damaged.
  bool all_rows_read = false;
};
SalvageableRows read_salvageable_rows(const std::filesystem::path& damaged);

}  // namespace vumo::history
