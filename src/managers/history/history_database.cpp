// Creation of the history: folders, the database file, its schema migrations
// (counted in PRAGMA user_version) and the import of the migration bookkeeping
// that earlier versions kept in the table `_sqlx_migrations`.
#include <array>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_env/app_data_dir.h"
#include "base/file/file.h"
#include "base/file/os_error.h"
#include "base/log/log.h"
#include "base/text/debug_format.h"
#include "managers/history/history_internal.h"
#include "managers/history/history_manager.h"
#include "managers/history/sqlite_db.h"

namespace vumo::history {
namespace {

// The schema's migrations; migration N (1-based) runs when user_version < N.
constexpr std::array<std::string_view, 4> kMigrations = {
    "CREATE TABLE IF NOT EXISTS transcription_history (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            file_name TEXT NOT NULL,\n"
    "            timestamp INTEGER NOT NULL,\n"
    "            saved BOOLEAN NOT NULL DEFAULT 0,\n"
    "            title TEXT NOT NULL,\n"
    "            transcription_text TEXT NOT NULL\n"
    "        );",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
};
constexpr std::int32_t kLatestVersion = static_cast<std::int32_t>(kMigrations.size());

// Columns added after the numbered migrations, when a file lacks them.
struct EnsuredColumn {
  std::string_view name;
  std::string_view add_statement;
};
constexpr std::array<EnsuredColumn, 3> kEnsuredColumns = {{
    {"source_name", "ALTER TABLE transcription_history ADD COLUMN source_name TEXT"},
    {"language", "ALTER TABLE transcription_history ADD COLUMN language TEXT"},
    {"language_source", "ALTER TABLE transcription_history ADD COLUMN language_source TEXT"},
}};

// Unsaved dictations by time: retention reads the excess or the expired
// ones through it instead of sorting the whole table after every dictation.
// Kept outside the numbered migrations: an index changes no column, so the
// schema version (and what earlier versions make of the file) stays as it is.
constexpr std::string_view kRetentionIndex =
    "CREATE INDEX IF NOT EXISTS transcription_history_retention "
    "ON transcription_history (timestamp) WHERE saved = 0 AND source_name IS NULL";

Result<std::int32_t> read_user_version(db::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string(db::kNoRowsError));
  auto value = stmt->first_int64();
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::int32_t>(*value);
}

// PRAGMA takes no bound parameters; the version is an integer of our own
// reading, so formatting it cannot change what the statement does.
Result<void> write_user_version(db::Connection& conn, std::int32_t version) {
  return conn.execute(fmt::format("PRAGMA user_version = {}", version));
}

// Runs a single-value query and reads it as a boolean; errors are the caller's.
Result<bool> query_bool(db::Connection& conn, std::string_view sql,
                        std::optional<std::string_view> param = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (param) {
    if (auto bound = stmt->bind(1, *param); !bound) return std::unexpected(bound.error());
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string(db::kNoRowsError));
  auto value = stmt->first_int64();
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

// Highest successful legacy migration, or 0 when it cannot be read.
std::int32_t legacy_version(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM _sqlx_migrations WHERE success = 1");
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto value = stmt->first_int64();
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max())
    return 0;
  return static_cast<std::int32_t>(*value);
}

Result<void> convert_legacy_tracking(db::Connection& conn) {
  auto exists = query_bool(
      conn, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='_sqlx_migrations'");
  if (!exists || !*exists) return {};
  auto current = read_user_version(conn);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current > 0) return {};
  const std::int32_t version = legacy_version(conn);
  if (version <= 0) return {};
  log::info(kLogTarget,
            "Found legacy migration table at version {}; moving migration tracking to user_version",
            version);
  if (auto written = write_user_version(conn, version); !written)
    return std::unexpected(written.error());
  log::info(kLogTarget, "Migration tracking converted: user_version set to {}", version);
  return {};
}

// Inside the set-up's transaction (initialize_database). A file of a newer
// version is left at its version.
Result<void> migrate(db::Connection& conn, std::int32_t version) {
  if (version >= kLatestVersion) return {};
  if (version < 0)
    return std::unexpected(fmt::format("history.db has an invalid schema version {}", version));
  for (std::int32_t n = version; n < kLatestVersion; ++n) {
    if (auto done = conn.execute(kMigrations[static_cast<std::size_t>(n)]); !done) return done;
  }
  return write_user_version(conn, kLatestVersion);
}

Result<bool> has_column(db::Connection& conn, std::string_view name) {
  return query_bool(conn, "SELECT COUNT(*) > 0 FROM pragma_table_info('transcription_history') WHERE name = ?1",
                    name);
}

Result<void> ensure_columns(db::Connection& conn) {
  for (const auto& column : kEnsuredColumns) {
    auto present = has_column(conn, column.name);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) continue;
    if (auto added = conn.execute(column.add_statement); !added) return added;
    log::info(kLogTarget, "Added the {} column to transcription history", column.name);
  }
  return {};
}

// Whether a file at `version` already has everything the set-up makes: the
// migrated schema, the ensured columns, the retention index and the table
// of deleted entries' recordings. Then the set-up has nothing to write.
Result<bool> schema_complete(db::Connection& conn, std::int32_t version) {
  if (version < kLatestVersion) return false;
  for (const auto& column : kEnsuredColumns) {
    auto present = has_column(conn, column.name);
    if (!present || !*present) return present;
  }
  return query_bool(conn,
                    "SELECT COUNT(*) = 2 FROM sqlite_master WHERE "
                    "(type = 'index' AND name = 'transcription_history_retention') OR "
                    "(type = 'table' AND name = 'deleted_recordings')");
}

}  // namespace

HistoryManager::HistoryManager(std::filesystem::path recordings_dir, std::filesystem::path db_path,
                               Dependencies deps)
    : recordings_dir_(std::move(recordings_dir)),
      db_path_(std::move(db_path)),
      deps_(std::move(deps)) {}

Result<std::shared_ptr<HistoryManager>> HistoryManager::create(
    const std::filesystem::path& app_data_dir, Dependencies deps) {
  auto recordings_dir = app_data_dir / "recordings";
  auto db_path = app_data_dir / "history.db";

  std::error_code ec;
  // Any existing path counts as present; only a missing one is created.
  if (!std::filesystem::exists(std::filesystem::symlink_status(recordings_dir, ec))) {
    std::filesystem::create_directories(recordings_dir, ec);
    if (ec) return std::unexpected(file::os_error_text(ec));
    log::debug(kLogTarget, "Created recordings directory: {}", text::debug_str(recordings_dir.native()));
  }

  std::shared_ptr<HistoryManager> manager(
      new HistoryManager(std::move(recordings_dir), std::move(db_path), std::move(deps)));
  // A file SQLite refuses outright, or one whose pages fail the quick
  // integrity check (damage that reading the schema does not meet). It is
  // looked at before the set-up, which may write to it: a write fills a
  // file cut short up to whole pages, the lost bytes read as zeros, and the
  // file would look whole from then on.
  auto damage = db::database_damage(manager->db_path_);
  Result<void> ready;
  if (!damage) {
    ready = manager->initialize_database();
    if (!ready && db::is_damaged_database(manager->db_path_)) damage = ready.error();
  }
  if (damage) {
    const std::string& why = *damage;
    auto kept = manager->salvage_damaged_database(why);
    if (!kept) return std::unexpected(why + "; the file could not be replaced: " + kept.error());
    manager->database_reset_ = std::move(*kept);
    ready = {};
  }
  if (!ready) return std::unexpected(ready.error());
  // Before adoption, which leaves these files alone either way.
  if (auto left = manager->remove_deleted_recordings(); !left) {
    log::warn(kLogTarget, "Failed to remove the recordings of deleted entries: {}", left.error());
  } else {
    manager->recordings_not_removed_ = std::move(*left);
  }
  if (manager->deps_.adopt_later) return manager;
  if (auto adopted = manager->adopt_unlisted_recordings(); !adopted)
    log::warn(kLogTarget, "Failed to give unlisted recordings a history entry: {}", adopted.error());
  return manager;
}

Result<std::filesystem::path> HistoryManager::keep_damaged_database() const {
  // SQLite has by now played back or removed any journal of its own beside
  // the file, so the file alone is what there is to keep.
  auto kept = file::keep_aside(db_path_);
  if (!kept) return std::unexpected(os_error_text(kept.error().code));
  return std::move(*kept);
}

Result<db::Connection> HistoryManager::connect() const { return db::Connection::open(db_path_, deps_.busy_timeout); }

Result<std::shared_ptr<HistoryManager>> HistoryManager::create(Dependencies deps) {
  auto data_dir = app::resolve_app_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  return create(*data_dir, std::move(deps));
}

Result<void> HistoryManager::initialize_database() const {
  log::info(kLogTarget, "Initializing database at {}", text::debug_str(db_path_.native()));
  auto conn = connect();
  if (!conn) return std::unexpected(std::move(conn.error()));

  if (auto converted = convert_legacy_tracking(*conn); !converted) return converted;

  auto before = read_user_version(*conn);
  if (!before) return std::unexpected(std::move(before.error()));
  log::debug(kLogTarget, "Database version before migration: {}", *before);
  if (*before > kLatestVersion)
    log::warn(kLogTarget, "history.db is from a newer version of Vumo; opening it without migrating");

  // A file that has the whole schema already, as at almost every start, is
  // only read: the start never waits for the write lock, which another
  // program may hold for a long time.
  auto complete = schema_complete(*conn, *before);
  if (!complete) return std::unexpected(std::move(complete.error()));
  if (*complete) {
    log::debug(kLogTarget, "Database already at latest version {}", *before);
    return {};
  }

  // The whole set-up is one transaction: a new file gets its schema in one
  // commit (each commit waits for the disk, which a busy machine makes
  // slow, and the application's start waits for it), and a step that fails
  // leaves the file with its previous schema and version. It takes the
  // write lock first, since its reads decide what it writes: a read
  // transaction that turns into a write while another connection holds the
  // lock is refused at once instead of waiting for it.
  auto set_up = conn->write_transaction([&]() -> Result<void> {
    if (auto migrated = migrate(*conn, *before); !migrated) return migrated;
    if (auto ensured = ensure_columns(*conn); !ensured) return ensured;
    if (auto indexed = conn->execute(kRetentionIndex); !indexed) return indexed;
    return conn->execute(kDeletedRecordingsTable);
  });
  if (!set_up) return set_up;

  auto after = read_user_version(*conn);
  if (!after) return std::unexpected(std::move(after.error()));
  if (*after > *before)
    log::info(kLogTarget, "Database migrated from version {} to {}", *before, *after);
  else
    log::debug(kLogTarget, "Database already at latest version {}", *after);
  return {};
}

}  // namespace vumo::history
