// Reading, paging, marking and deleting entries, and the single-entry
// operations of background transcription jobs.
#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/debug_format.h"
#include "base/text/unicode.h"
#include "managers/history/history_internal.h"
#include "managers/history/history_manager.h"
#include "managers/history/sqlite_db.h"

namespace vumo::history {
namespace {

// Reads history entries from the SQLite database and changes or removes single ones. Each method
// that touches the database opens a connection with connect(), prepares one of the statements
// below and hands the first error back to its caller. Full rows become HistoryEntry values through
// history_entry_from_row. The methods that change a row emit their event after the write has
// succeeded, so a failed write announces nothing.
#define VUMO_HISTORY_COLUMNS                                                                  \
  "id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "         \
  "post_process_prompt, post_process_requested, source_name, language, language_source"
// The list is a macro so that it can be joined to the SQL literals at compile time. This check
// stops the build when the list and kHistoryColumns drift apart.
static_assert(std::string_view(VUMO_HISTORY_COLUMNS) == kHistoryColumns);

constexpr std::string_view kSelectAll =
    "SELECT " VUMO_HISTORY_COLUMNS "\n"
    "FROM transcription_history\n"
    "ORDER BY id DESC";
constexpr std::string_view kSelectPage =
    "SELECT " VUMO_HISTORY_COLUMNS "\n"
    "FROM transcription_history\n"
    "ORDER BY id DESC\n"
    "LIMIT ?1";
// The cursor is an id and the comparison is strict, so a caller passes the last id it already has.
// With ids 9, 8, 7 and pages of two, the first page is 9, 8 and cursor 8 then gives 7. Rows
// deleted between two calls do not shift the page, as they would with an OFFSET.
constexpr std::string_view kSelectPageBefore =
    "SELECT " VUMO_HISTORY_COLUMNS "\n"
    "FROM transcription_history\n"
    "WHERE id < ?1\n"
    "ORDER BY id DESC\n"
    "LIMIT ?2";
constexpr std::string_view kSelectById =
    "SELECT " VUMO_HISTORY_COLUMNS "\n"
    "FROM transcription_history\n"
    "WHERE id = ?1";
constexpr std::string_view kSelectByIdOneLine =
    "SELECT " VUMO_HISTORY_COLUMNS " FROM transcription_history WHERE id = ?1";
// All five columns are written each time, so a caller must also pass the values it wants to keep.
constexpr std::string_view kUpdateTranscription =
    "UPDATE transcription_history\n"
    "SET transcription_text = ?1,\n"
    "post_processed_text = ?2,\n"
    "post_process_prompt = ?3,\n"
    "language = ?4,\n"
    "language_source = ?5\n"
    "WHERE id = ?6";
constexpr std::string_view kSelectSaved = "SELECT saved FROM transcription_history WHERE id = ?1";
constexpr std::string_view kUpdateSaved = "UPDATE transcription_history SET saved = ?1 WHERE id = ?2";

#undef VUMO_HISTORY_COLUMNS

// A larger requested limit is cut to this without an error.
constexpr std::uint64_t kMaxPageSize = 100;

// Expects a statement whose parameters are already bound. A failing step or an unreadable row
// discards what was read so far, so callers never get a partial list.
Result<std::vector<HistoryEntry>> read_entries(db::Statement& stmt) {
  std::vector<HistoryEntry> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto entry = history_entry_from_row(stmt);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
}

}  // namespace

// Reads the row the statement stands on, so step() must have reported a row first. The first
// column that cannot be read ends the conversion with its error.
Result<HistoryEntry> history_entry_from_row(const db::Statement& row) {
  HistoryEntry e;
// The field name serves as both the struct member and the column name, so renaming one means
// renaming the other.
#define VUMO_READ(field, getter)                                     \
  if (auto v = row.getter(#field); v) {                              \
    e.field = std::move(*v);                                         \
  } else {                                                           \
    return std::unexpected(std::move(v.error()));                    \
  }
  VUMO_READ(id, get_int64)
  VUMO_READ(file_name, get_text)
  VUMO_READ(timestamp, get_int64)
  VUMO_READ(saved, get_bool)
  VUMO_READ(title, get_text)
  VUMO_READ(transcription_text, get_text)
  VUMO_READ(post_processed_text, get_optional_text)
  VUMO_READ(post_process_prompt, get_optional_text)
  VUMO_READ(post_process_requested, get_bool)
  VUMO_READ(source_name, get_optional_text)
  VUMO_READ(language, get_optional_text)
#undef VUMO_READ
  auto source = row.get_optional_text("language_source");
  if (!source) return std::unexpected(std::move(source.error()));
  // Without a stored text the field keeps its default.
  if (*source) e.language_source = parse_language_source(**source);
  return e;
}

Result<PaginatedHistory> HistoryManager::get_history_entries_once(
    std::optional<std::int64_t> cursor, std::optional<std::uint64_t> limit) const {
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));

  // Without a limit the whole history is returned, the cursor is ignored and has_more is false.
  if (!limit) {
    auto stmt = conn->prepare(kSelectAll);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto entries = read_entries(*stmt);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return PaginatedHistory{std::move(*entries), false};
  }

  // One row more than the page tells whether another page exists.
  const std::uint64_t page_size = std::min(*limit, kMaxPageSize);
  // The cap comes first, so adding one cannot overflow and the cast always fits: a limit of 500
  // becomes a page of 100 and fetches 101.
  const auto fetch = static_cast<std::int64_t>(page_size + 1);
  auto stmt = conn->prepare(cursor ? kSelectPageBefore : kSelectPage);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The limit is parameter 2 when there is a cursor and parameter 1 when there is none.
  if (cursor) {
    if (auto b = stmt->bind(1, *cursor); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(2, fetch); !b) return std::unexpected(b.error());
  } else {
    if (auto b = stmt->bind(1, fetch); !b) return std::unexpected(b.error());
  }
  auto entries = read_entries(*stmt);
  if (!entries) return std::unexpected(std::move(entries.error()));
  PaginatedHistory page{std::move(*entries), false};
  // For a limit of 20, a 21st row is dropped and sets has_more; 20 rows or fewer mean the end. A
  // limit of 0 fetches one row, so it gives an empty page that still tells whether entries exist.
  if (page.entries.size() > page_size) {
    page.entries.pop_back();
    page.has_more = true;
  }
  return page;
}

// Flips the stored flag rather than setting a given value, so two calls cancel out. An id without
// a row gives kNoRowsError and no event.
Result<void> HistoryManager::toggle_saved_status_once(std::int64_t id) const {
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The read and the write are one transaction that takes the write lock
  // first, so it waits for another writer (a retention batch) as a save does.
  bool now_saved = false;
  auto toggled = conn->write_transaction([&]() -> Result<void> {
    auto select = conn->prepare(kSelectSaved);
    if (!select) return std::unexpected(std::move(select.error()));
    if (auto b = select->bind(1, id); !b) return std::unexpected(b.error());
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(std::string(db::kNoRowsError));
    auto saved = select->get_bool("saved");
    if (!saved) return std::unexpected(std::move(saved.error()));
    now_saved = !*saved;
    // Ends the read before the same row is updated.
    select->reset();

    auto update = conn->prepare(kUpdateSaved);
    if (!update) return std::unexpected(std::move(update.error()));
    if (auto b = update->bind(1, std::int64_t{now_saved ? 1 : 0}); !b) return std::unexpected(b.error());
    if (auto b = update->bind(2, id); !b) return std::unexpected(b.error());
    return update->run();
  });
  if (!toggled) return toggled;

  log::debug(kLogTarget, "Toggled saved status for entry {}: {}", id, now_saved);
  emit(HistoryUpdatePayload::toggled(id));
  return {};
}

// Works from the name alone: neither the database nor the disk is asked whether the recording
// exists.
Result<std::string> HistoryManager::get_audio_file_path(std::string_view file_name) const {
  if (!is_plain_file_name(file_name)) return std::unexpected(std::string(kInvalidFilePath));
  std::string path = (recordings_dir_ / file_name).native();
  // The path travels to the web view as text.
  if (!text::is_valid_utf8(path)) return std::unexpected(std::string(kInvalidFilePath));
  return path;
}

// An id without a row is not treated as an error: the delete matches nothing and the deleted event
// is still sent.
Result<void> HistoryManager::delete_entry_once(std::int64_t id) const {
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto entry = get_entry_by_id_once(id);
  if (!entry) return std::unexpected(std::move(entry.error()));

  // Holds at most one name; it is a list because the functions that note and forget recordings
  // take one.
  std::vector<std::string> recording;  // the name of the file to remove, if any
  if (*entry && !(*entry)->file_name.empty()) {
    const std::string& name = (*entry)->file_name;
    if (!is_plain_file_name(name)) {
      log::warn(kLogTarget, "Not deleting a recording outside the recordings folder: {}",
                text::debug_str(name));
    } else {
      recording.push_back(name);
    }
  }

  // The row goes with a note of its recording, which is forgotten once the
  // file is gone: a file that stays is removed at the next start, never
  // taken for an interrupted dictation's.
  auto deleted = conn->write_transaction([&]() -> Result<void> {
    auto stmt = conn->prepare(kDeleteRow);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
    if (auto done = stmt->run(); !done) return done;
    return note_deleted_recordings(*conn, recording);
  });
  if (!deleted) return deleted;

  // The file goes after the transaction has succeeded, so a failed deletion leaves both the row
  // and its recording.
  if (!recording.empty()) {
    const auto path = recordings_dir_ / recording.front();
    std::string error;
    // A file that was already missing counts as gone, and its note is dropped too. A failed
    // removal keeps the note and does not fail the call, since the row is already deleted.
    if (remove_recording(path, &error) == RemoveOutcome::Failed) {
      log::error(kLogTarget, "Failed to delete audio file {}: {}", path.native(), error);
    } else {
      forget_deleted_recordings(*conn, recording);
    }
  }

  log::debug(kLogTarget, "Deleted history entry with id: {}", id);
  emit(HistoryUpdatePayload::deleted(id));
  return {};
}

// An error means the lookup failed, while an empty optional means there is no such row;
// delete_entry_once relies on the difference to carry on without an entry.
Result<std::optional<HistoryEntry>> HistoryManager::get_entry_by_id_once(std::int64_t id) const {
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->prepare(kSelectById);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<HistoryEntry>();
  auto entry = history_entry_from_row(*stmt);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::optional<HistoryEntry>(std::move(*entry));
}

// Writes the new texts, then reads the row back, so that the event and the returned entry also
// carry the columns the update leaves alone, such as the title and the saved flag.
Result<HistoryEntry> HistoryManager::update_transcription_once(
    std::int64_t id, std::string_view transcription_text,
    const std::optional<std::string>& post_processed_text,
    const std::optional<std::string>& post_process_prompt,
    const std::optional<std::string>& language,
    std::optional<LanguageSource> language_source) const {
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));
  {
    auto stmt = conn->prepare(kUpdateTranscription);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::optional<std::string> source_text;
    if (language_source) source_text = std::string(to_string(*language_source));
    // All six binds run, in order, before the loop looks at the first result; the earliest failure
    // is the one reported.
    for (auto bound : {stmt->bind(1, transcription_text), stmt->bind(2, post_processed_text),
                       stmt->bind(3, post_process_prompt), stmt->bind(4, language),
                       stmt->bind(5, source_text), stmt->bind(6, id)}) {
      if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = stmt->run(); !done) return std::unexpected(done.error());
  }
  // SQLite counts matched rows even when their values stay the same, so zero means the id does not
  // exist. The count belongs to this connection's latest write and must be read before another
  // one.
  if (conn->changes() == 0) return std::unexpected(fmt::format("History entry {} not found", id));

  auto stmt = conn->prepare(kSelectByIdOneLine);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string(db::kNoRowsError));
  auto entry = history_entry_from_row(*stmt);
  if (!entry) return std::unexpected(std::move(entry.error()));

  log::debug(kLogTarget, "Updated transcription for history entry {}", id);
  // The event must be built before the return below moves the entry away.
  emit(HistoryUpdatePayload::updated(*entry));
  return std::move(*entry);
}

}  // namespace vumo::history
