// Saving new entries, their titles, and the retention rule that deletes old
// unsaved dictations together with their recordings.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/events/event_sink.h"
#include "base/file/file.h"
#include "base/log/log.h"
#include "base/text/debug_format.h"
#include "base/sync/clock.h"
#include "managers/history/history_internal.h"
#include "managers/history/history_manager.h"
#include "managers/history/sqlite_db.h"

namespace vumo::history {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO transcription_history (\n"
    "                file_name,\n"
    "                timestamp,\n"
    "                saved,\n"
    "                title,\n"
    "                transcription_text,\n"
    "                post_processed_text,\n"
    "                post_process_prompt,\n"
    "                post_process_requested,\n"
    "                source_name,\n"
    "                language,\n"
    "                language_source\n"
    "            ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// At most ?2 of the unsaved dictations beyond the newest ?1, newest first;
// served in order by the retention index, so only the surplus is read.
constexpr std::string_view kCandidatesByCount =
    "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND source_name IS NULL "
    "ORDER BY timestamp DESC LIMIT ?2 OFFSET ?1";
// At most ?2 of the unsaved dictations older than ?1.
constexpr std::string_view kCandidatesBefore =
    "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND source_name IS NULL AND "
    "timestamp < ?1 LIMIT ?2";

// Retention deletes in batches of at most this many rows, each in a
// transaction of its own. A transaction keeps every other writer (a
// dictation's save) waiting until it ends, so each is kept short whatever
// the number of rows to delete: a few hundred rows and their notes take
// some milliseconds with the disk sync, a few tens on a busy disk. The
// disk syncs are most of a long cut's time (one for each batch), so the
// batches are no smaller than that.
constexpr std::size_t kBatchRows = 500;
// Between two batches retention leaves the database alone for a moment, so
// that a writer waiting for it (who tries again every millisecond) gets its
// turn instead of finding it taken again at once. The batch's file removals
// come first in that moment, so the pause is only what they leave of it.
constexpr std::chrono::milliseconds kBatchGap{5};

// What a cleanup tells the requests it did not finish for.
constexpr std::string_view kCleanupStopped = "The history closed before its cleanup ended";

constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};

// The years a title can show; outside them the title shows the number.
constexpr long long kMinTitleYear = -262143;
constexpr long long kMaxTitleYear = 262142;

std::optional<std::int64_t> period_seconds(RecordingRetentionPeriod period) {
  switch (period) {
    case RecordingRetentionPeriod::Days3: return 259200;
    case RecordingRetentionPeriod::Weeks2: return 1209600;
    case RecordingRetentionPeriod::Months3: return 7776000;
    default: return std::nullopt;
  }
}

std::string format_year(long long year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  return fmt::format("{}{:04}", year < 0 ? '-' : '+', year < 0 ? -year : year);
}

// What one batch did.
struct DeletedBatch {
  std::size_t candidates = 0;  // rows the batch was to delete
  std::size_t rows = 0;        // rows it deleted
  std::size_t files = 0;       // recordings it removed
  // The noted recordings whose files are gone now; the next batch forgets
  // them in its transaction (the last, in one of their own).
  std::vector<std::string> gone;
  std::chrono::steady_clock::time_point committed{};
};

Result<std::vector<RetentionCandidate>> read_candidates(db::Statement& stmt) {
  std::vector<RetentionCandidate> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto id = stmt.get_int64("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = stmt.get_text("file_name");
    if (!name) return std::unexpected(std::move(name.error()));
    out.push_back({*id, std::move(*name)});
  }
}

// Deletes one batch: in one transaction, `read` gives the rows (so that no
// row changes between its choice and its deletion), they are deleted and
// their recordings noted; the files go only once the rows are gone for
// good, so a failed deletion never leaves a row whose recording was
// removed. The same transaction forgets `forget`, the recordings the batch
// before removed (see deleted_recordings): one disk sync for each batch.
Result<DeletedBatch> delete_batch(db::Connection& conn, const std::filesystem::path& recordings_dir,
                                  const std::function<Result<std::vector<RetentionCandidate>>()>& read,
                                  const std::vector<std::string>& forget) {
  DeletedBatch batch;
  std::vector<RetentionCandidate> candidates;
  auto deleted = conn.write_transaction([&]() -> Result<void> {
    if (auto forgotten = drop_deleted_recordings(conn, forget); !forgotten) return forgotten;
    auto chosen = read();
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    candidates = std::move(*chosen);
    batch.candidates = candidates.size();
    std::vector<std::string> recordings;
    for (const auto& candidate : candidates) {
      if (!candidate.file_name.empty() && is_plain_file_name(candidate.file_name))
        recordings.push_back(candidate.file_name);
    }
    auto stmt = conn.prepare(kDeleteRow);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const auto& candidate : candidates) {
      if (auto bound = stmt->bind(1, candidate.id); !bound) return std::unexpected(bound.error());
      if (auto deleted = stmt->run(); !deleted) return deleted;
      batch.rows += static_cast<std::size_t>(conn.changes());
      stmt->reset();
    }
    return note_deleted_recordings(conn, recordings);
  });
  if (!deleted) return std::unexpected(deleted.error());
  batch.committed = std::chrono::steady_clock::now();

  auto& gone = batch.gone;
  for (const auto& candidate : candidates) {
    if (candidate.file_name.empty()) continue;  // a dictation whose recording was never written
    if (!is_plain_file_name(candidate.file_name)) {
      log::warn(kLogTarget, "Not deleting a recording outside the recordings folder: {}",
                text::debug_str(candidate.file_name));
      continue;
    }
    const auto path = recordings_dir / candidate.file_name;
    std::string error;
    switch (remove_recording(path, &error)) {
      case RemoveOutcome::Removed:
        log::debug(kLogTarget, "Deleted old WAV file: {}", path.native());
        ++batch.files;
        gone.push_back(candidate.file_name);
        break;
      case RemoveOutcome::Missing:
        gone.push_back(candidate.file_name);
        break;
      case RemoveOutcome::Failed:
        log::error(kLogTarget, "Failed to delete WAV file {}: {}", path.native(), error);
        break;
    }
  }
  return batch;
}

// Deletes batch after batch (each `next` batch until it says to stop),
// forgetting each batch's removed recordings in the next one's transaction
// and the last batch's at the end; returns the recordings removed. A batch
// that fails ends the run with its error.
Result<std::size_t> delete_batches(db::Connection& conn, const std::function<Result<DeletedBatch>(
                                                                 const std::vector<std::string>& forget)>& next,
                                   const std::function<bool(const DeletedBatch&)>& more) {
  std::size_t removed = 0;
  std::vector<std::string> gone;
  std::chrono::steady_clock::time_point committed{};
  for (;;) {
    std::this_thread::sleep_until(committed + kBatchGap);
    auto batch = next(gone);
    if (!batch) {
      forget_deleted_recordings(conn, gone);
      return std::unexpected(std::move(batch.error()));
    }
    removed += batch->files;
    gone = std::move(batch->gone);
    committed = batch->committed;
    if (!more(*batch)) break;
  }
  forget_deleted_recordings(conn, gone);
  return removed;
}

}  // namespace

RemoveOutcome remove_recording(const std::filesystem::path& path, std::string* error) {
  auto removed = file::remove_file(path);
  if (removed) return *removed ? RemoveOutcome::Removed : RemoveOutcome::Missing;
  if (error != nullptr) *error = os_error_text(removed.error().code);
  return RemoveOutcome::Failed;
}

std::optional<RecordingRetentionPeriod> parse_retention_period(std::string_view text) {
  if (text == "never") return RecordingRetentionPeriod::Never;
  if (text == "preserve_limit") return RecordingRetentionPeriod::PreserveLimit;
  if (text == "days3") return RecordingRetentionPeriod::Days3;
  if (text == "weeks2") return RecordingRetentionPeriod::Weeks2;
  if (text == "months3") return RecordingRetentionPeriod::Months3;
  return std::nullopt;
}

std::string_view to_string(RecordingRetentionPeriod period) {
  switch (period) {
    case RecordingRetentionPeriod::Never: return "never";
    case RecordingRetentionPeriod::PreserveLimit: return "preserve_limit";
    case RecordingRetentionPeriod::Days3: return "days3";
    case RecordingRetentionPeriod::Weeks2: return "weeks2";
    case RecordingRetentionPeriod::Months3: return "months3";
  }
  return "never";
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Both separators are refused: names also travel between systems where the
  // backslash separates folders.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string make_title(std::int64_t timestamp) {
  const std::string fallback = fmt::format("Recording {}", timestamp);
  if (timestamp < std::numeric_limits<std::time_t>::min() ||
      timestamp > std::numeric_limits<std::time_t>::max())
    return fallback;
  const auto t = static_cast<std::time_t>(timestamp);
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return fallback;
  const long long utc_year = static_cast<long long>(utc.tm_year) + 1900;
  if (utc_year < kMinTitleYear || utc_year > kMaxTitleYear) return fallback;

  // Local time with the zone rules of that date; TZ is read afresh so a
  // changed zone applies to the next title.
  tzset();
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return fallback;
  if (local.tm_mon < 0 || local.tm_mon > 11) return fallback;
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("Recording {} {:>2}, {} - {:>2}:{:02}{}", kMonths[local.tm_mon], local.tm_mday,
                     format_year(static_cast<long long>(local.tm_year) + 1900), hour12,
                     local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

std::int64_t HistoryManager::now_seconds() const {
  const auto now = (deps_.clock != nullptr ? *deps_.clock : SystemClock::instance()).system_now();
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

void HistoryManager::emit(const HistoryUpdatePayload& payload) const {
  if (deps_.events) emit_history_update(*deps_.events, payload);
}

Result<HistoryEntry> HistoryManager::save_entry_once(HistoryEntry entry) const {
  // Names are made by our own writers; one that would leave the recordings
  // folder is refused before it can be stored and later used as a path. The
  // empty name stands for a recording that could not be written.
  if (!entry.file_name.empty() && !is_plain_file_name(entry.file_name))
    return std::unexpected(std::string(kInvalidFilePath));
  entry.title = make_title(entry.timestamp);

  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->prepare(kInsert);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::optional<std::string> language_source;
  if (entry.language_source) language_source = std::string(to_string(*entry.language_source));
  for (auto bound : {stmt->bind(1, std::string_view(entry.file_name)),
                     stmt->bind(2, entry.timestamp),
                     stmt->bind(3, std::int64_t{entry.saved ? 1 : 0}),
                     stmt->bind(4, std::string_view(entry.title)),
                     stmt->bind(5, std::string_view(entry.transcription_text)),
                     stmt->bind(6, entry.post_processed_text),
                     stmt->bind(7, entry.post_process_prompt),
                     stmt->bind(8, std::int64_t{entry.post_process_requested ? 1 : 0}),
                     stmt->bind(9, entry.source_name),
                     stmt->bind(10, entry.language),
                     stmt->bind(11, language_source)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto inserted = stmt->run(); !inserted) return std::unexpected(inserted.error());
  entry.id = conn->last_insert_rowid();

  log::debug(kLogTarget, "Saved history entry with id {}", entry.id);
  emit(HistoryUpdatePayload::added(entry));
  return entry;
}

Result<void> HistoryManager::cleanup_old_entries_once(const std::stop_token& stop) const {
  const RetentionSettings settings =
      deps_.settings ? deps_.settings->load_retention()
                     : RetentionSettings{RecordingRetentionPeriod::Never, 0};
  if (settings.period == RecordingRetentionPeriod::Never) return {};
  if (settings.held) {
    log::info(kLogTarget, "Retention deletes nothing: its setting replaced an unreadable stored value");
    return {};
  }
  const bool by_count = settings.period == RecordingRetentionPeriod::PreserveLimit;

  // Under the count rule, the rows beyond the newest `history_limit`;
  // otherwise those older than the period (fixed spans of seconds, not
  // calendar arithmetic).
  const std::int64_t bound_value =
      by_count ? static_cast<std::int64_t>(
                     std::min<std::uint64_t>(settings.history_limit, std::numeric_limits<std::int64_t>::max()))
               : now_seconds() - *period_seconds(settings.period);
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Each batch reads its candidates to their end before it deletes them.
  auto read = [&]() -> Result<std::vector<RetentionCandidate>> {
    auto stmt = conn->prepare(by_count ? kCandidatesByCount : kCandidatesBefore);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(1, bound_value); !bound) return std::unexpected(bound.error());
    if (auto bound = stmt->bind(2, static_cast<std::int64_t>(kBatchRows)); !bound)
      return std::unexpected(bound.error());
    return read_candidates(*stmt);
  };
  bool stopped = false;
  auto removed = delete_batches(
      *conn, [&](const std::vector<std::string>& forget) { return delete_batch(*conn, recordings_dir_, read, forget); },
      [&](const DeletedBatch& batch) {
        // A short batch was the last; one that deleted nothing (the database
        // kept its rows) would only find them again.
        if (batch.candidates < kBatchRows || batch.rows == 0) return false;
        stopped = stop.stop_requested();
        return !stopped;
      });
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed > 0) {
    log::debug(kLogTarget, "Cleaned up {} old history entries {}", *removed,
               by_count ? "by count" : "based on retention period");
  }
  if (stopped) return std::unexpected(std::string(kCleanupStopped));
  return {};
}

Result<std::size_t> HistoryManager::delete_old_entries(
    const std::vector<RetentionCandidate>& candidates) const {
  if (candidates.empty()) return std::size_t{0};
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));
  std::size_t first = 0;
  return delete_batches(
      *conn,
      [&](const std::vector<std::string>& forget) {
        const auto last = std::min(candidates.size(), first + kBatchRows);
        auto batch = delete_batch(
            *conn, recordings_dir_,
            [&]() -> Result<std::vector<RetentionCandidate>> {
              return std::vector<RetentionCandidate>(candidates.begin() + static_cast<std::ptrdiff_t>(first),
                                                     candidates.begin() + static_cast<std::ptrdiff_t>(last));
            },
            forget);
        first = last;
        return batch;
      },
      [&](const DeletedBatch&) { return first < candidates.size(); });
}

}  // namespace vumo::history
