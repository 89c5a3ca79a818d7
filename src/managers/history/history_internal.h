// Helpers shared by the history manager's source files; not part of its interface.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file/os_error.h"
#include "managers/history/history_manager.h"
#include "managers/history/sqlite_db.h"

namespace vumo::history {

inline constexpr std::string_view kLogTarget = "vumo_app_lib::managers::history";

// "<system message> (os error N)".
using file::os_error_text;

enum class RemoveOutcome { Removed, Missing, Failed };

// Unlinks one recording (never a folder). On failure `error` gets the reason.
RemoveOutcome remove_recording(const std::filesystem::path& path, std::string* error);


// Removes one entry's row (its id is the one parameter).
inline constexpr std::string_view kDeleteRow = "DELETE FROM transcription_history WHERE id = ?1";

// The recordings of deleted entries that may still be in the recordings
// folder: a name is noted in the transaction that deletes its row and
// forgotten once its file is gone, so that start-up never takes such a file
// for an interrupted dictation's and gives it a row again.
inline constexpr std::string_view kDeletedRecordingsTable =
    "CREATE TABLE IF NOT EXISTS deleted_recordings (file_name TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID";

// Notes `names` (within the caller's transaction).
Result<void> note_deleted_recordings(db::Connection& conn, const std::vector<std::string>& names);
// Forgets `names` within the caller's transaction.
Result<void> drop_deleted_recordings(db::Connection& conn, const std::vector<std::string>& names);
// Forgets `names` in a transaction of its own (the connection is in none);
// a failure is logged (the names are tried again at the next start).
void forget_deleted_recordings(db::Connection& conn, const std::vector<std::string>& names);
// Every noted name.
Result<std::set<std::string>> deleted_recording_names(db::Connection& conn);

}  // namespace vumo::history
