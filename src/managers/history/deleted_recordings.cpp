// The recordings of deleted entries: noted with the deletion of their rows,
// forgotten once their files are gone, and removed once more at the next
// start when they were not.
#include <system_error>

#include "base/log/log.h"
#include "base/text/debug_format.h"
#include "managers/history/history_internal.h"

namespace vumo::history {
namespace fs = std::filesystem;

namespace {

// Runs `sql` (one parameter, the name) once for each of `names`.
Result<void> run_for_each(db::Connection& conn, std::string_view sql, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (const auto& name : names) {
    if (auto bound = stmt->bind(1, std::string_view(name)); !bound) return bound;
    if (auto done = stmt->run(); !done) return done;
    stmt->reset();
  }
  return {};
}

}  // namespace

Result<void> note_deleted_recordings(db::Connection& conn, const std::vector<std::string>& names) {
  return run_for_each(conn, "INSERT OR IGNORE INTO deleted_recordings (file_name) VALUES (?1)", names);
}

Result<void> drop_deleted_recordings(db::Connection& conn, const std::vector<std::string>& names) {
  return run_for_each(conn, "DELETE FROM deleted_recordings WHERE file_name = ?1", names);
}

void forget_deleted_recordings(db::Connection& conn, const std::vector<std::string>& names) {
  if (names.empty()) return;
  // All in one transaction: one disk sync, and the database held once for
  // a moment, not once for every name (which left a writer waiting for it
  // no gap to take its turn in).
  auto forgotten = conn.write_transaction([&] { return drop_deleted_recordings(conn, names); });
  if (!forgotten) {
    log::warn(kLogTarget, "Failed to forget the removed recordings of deleted entries: {}", forgotten.error());
  }
}

Result<std::set<std::string>> deleted_recording_names(db::Connection& conn) {
  std::set<std::string> names;
  auto stmt = conn.prepare("SELECT file_name FROM deleted_recordings");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return names;
    auto name = stmt->get_text("file_name");
    if (!name) return std::unexpected(std::move(name.error()));
    names.insert(std::move(*name));
  }
}

Result<std::vector<fs::path>> HistoryManager::remove_deleted_recordings() const {
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto names = deleted_recording_names(*conn);
  if (!names) return std::unexpected(std::move(names.error()));
  auto named_by_row = conn->prepare("SELECT 1 FROM transcription_history WHERE file_name = ?1 LIMIT 1");
  if (!named_by_row) return std::unexpected(std::move(named_by_row.error()));

  std::vector<std::string> gone;
  std::vector<fs::path> left;
  for (const auto& name : *names) {
    // A name that would leave the folder is never touched; one that an entry
    // names again belongs to that entry now.
    if (!is_plain_file_name(name)) {
      gone.push_back(name);
      continue;
    }
    if (auto bound = named_by_row->bind(1, std::string_view(name)); !bound) return std::unexpected(bound.error());
    auto named = named_by_row->step();
    named_by_row->reset();
    if (!named) return std::unexpected(std::move(named.error()));
    if (*named) {
      gone.push_back(name);
      continue;
    }
    const fs::path path = recordings_dir_ / name;
    std::string error;
    switch (remove_recording(path, &error)) {
      case RemoveOutcome::Removed:
        log::info(kLogTarget, "Removed the recording of a deleted entry: {}", text::debug_str(name));
        gone.push_back(name);
        break;
      case RemoveOutcome::Missing:
        gone.push_back(name);
        break;
      case RemoveOutcome::Failed:
        log::error(kLogTarget, "Failed again to delete audio file {}: {}", path.native(), error);
        left.push_back(path);
        break;
    }
  }
  forget_deleted_recordings(*conn, gone);
  return left;
}

}  // namespace vumo::history
