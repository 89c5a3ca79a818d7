#include "managers/history/history_manager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "base/events/event_sink.h"
#include "base/sync/clock.h"
#include "managers/history/sqlite_db.h"
#include "tests/support/history_fixtures.h"

namespace vumo::history {
namespace {

using testing::FakeSettings;
using testing::RawDb;
using testing::ScopedTimeZone;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// The schema's statements as this version of the application defines them.
const char* const kReferenceMigrations[] = {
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
const char* const kReferenceEnsured[] = {
    "ALTER TABLE transcription_history ADD COLUMN source_name TEXT",
    "ALTER TABLE transcription_history ADD COLUMN language TEXT",
    "ALTER TABLE transcription_history ADD COLUMN language_source TEXT",
    // One statement on two lines; the parentheses say the joined literals are
    // meant as one element.
    ("CREATE INDEX transcription_history_retention ON transcription_history (timestamp) "
     "WHERE saved = 0 AND source_name IS NULL"),
};

// The database header's file change counter: the number of write
// transactions the file has seen (the history keeps the rollback journal).
std::uint32_t write_transactions(const fs::path& db) {
  std::ifstream in(db, std::ios::binary);
  unsigned char header[28] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) | (std::uint32_t{header[26]} << 8) |
         header[27];
}

// Builds a file the way an earlier version left it: migrations 1..`applied`.
void apply_reference_migrations(RawDb& db, int applied) {
  for (int i = 0; i < applied; ++i) db.exec(kReferenceMigrations[i]);
}

void add_legacy_table(RawDb& db, const std::vector<std::pair<int, int>>& version_success) {
  db.exec(
      "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
      "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, "
      "checksum BLOB NOT NULL, execution_time BIGINT NOT NULL)");
  for (auto [version, success] : version_success)
    db.exec("INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
            "VALUES (" + std::to_string(version) + ", 'm', " + std::to_string(success) + ", x'00', 1)");
}

std::vector<std::string> column_names(RawDb& db) {
  std::vector<std::string> out;
  for (auto& row : db.rows("SELECT name FROM pragma_table_info('transcription_history')"))
    out.push_back(row[0]);
  return out;
}

const std::vector<std::string> kAllColumns = {
    "id", "file_name", "timestamp", "saved", "title", "transcription_text", "post_processed_text",
    "post_process_prompt", "post_process_requested", "source_name", "language", "language_source"};

// Records reach standard error until start-up configures other destinations
// (info and above), so log lines are read from there. Only the message texts
// are compared: the line layout belongs to the logging module.
class StderrLog {
 public:
  StderrLog() { ::testing::internal::CaptureStderr(); }
  ~StderrLog() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Every entry with all its columns, as text.
const std::string kAllRows = "SELECT " + std::string(kHistoryColumns) + " FROM transcription_history ORDER BY id";

bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { settings->retention = {RecordingRetentionPeriod::Never, 0}; }

  Result<std::shared_ptr<HistoryManager>> open() {
    return HistoryManager::create(dir.path(), {events, settings, &clock});
  }
  std::shared_ptr<HistoryManager> manager() {
    auto m = open();
    EXPECT_TRUE(m.has_value()) << m.error();
    return m ? *m : nullptr;
  }
  fs::path db_path() const { return dir.path() / "history.db"; }
  // Starts the history in a data folder that holds only a "history.db" of
  // `bytes`; `lines` gets what the start logged.
  Result<std::shared_ptr<HistoryManager>> open_file(const std::string& bytes, std::string& lines) {
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    write_file(db_path(), bytes);
    StderrLog log;
    auto m = open();
    lines = log.take();
    return m;
  }
  fs::path recordings() const { return dir.path() / "recordings"; }
  std::int64_t now() const {
    return std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  }

  // Saves an entry with a recording on disk.
  HistoryEntry save(const HistoryManager& m, std::int64_t timestamp, bool saved = false,
                    std::optional<std::string> source = std::nullopt) {
    HistoryEntry e;
    e.file_name = "vumo-" + std::to_string(++counter) + ".wav";
    e.timestamp = timestamp;
    e.saved = saved;
    e.transcription_text = "text";
    e.source_name = std::move(source);
    write_file(recordings() / e.file_name);
    auto stored = m.save_entry(e);
    EXPECT_TRUE(stored.has_value()) << stored.error();
    return stored ? *stored : e;
  }

  // Stores `count` dictations of a few columns each, straight into the file.
  void add_dictations(int count) {
    manager();
    RawDb raw(db_path());
    raw.exec("BEGIN");
    for (int i = 1; i <= count; ++i) {
      raw.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
               "post_processed_text, language) VALUES ('vumo-" + std::to_string(i) + ".wav', " +
               std::to_string(1000 + i) + ", " + std::to_string(i % 2) + ", 'Recording', 'dictation number " +
               std::to_string(i) + "', " + (i % 3 == 0 ? "'POLISHED'" : "NULL") + ", 'en')");
    }
    raw.exec("COMMIT");
  }

  std::vector<std::string> ids() {
    RawDb db(db_path());
    std::vector<std::string> out;
    for (auto& r : db.rows("SELECT id FROM transcription_history ORDER BY id")) out.push_back(r[0]);
    return out;
  }

  ScratchDir dir;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  FakeClock clock;
  int counter = 0;
};

// ---- Database creation and migrations ----

TEST_F(HistoryTest, FreshDatabaseHasExactlyTheSchemaOfTheStatements) {
  StderrLog log;
  ASSERT_TRUE(manager());
  const std::string lines = log.take();
  for (const char* column : {"source_name", "language", "language_source"})
    EXPECT_TRUE(has(lines, std::string("Added the ") + column + " column to transcription history"))
        << lines;
  EXPECT_TRUE(has(lines, "Database migrated from version 0 to 4")) << lines;
  EXPECT_TRUE(has(lines, "Initializing database at \"" + db_path().string() + "\"")) << lines;
  EXPECT_TRUE(fs::is_directory(recordings()));
  // The application's start waits for the set-up, and each commit waits for
  // the disk: a new file gets its whole schema in one.
  EXPECT_EQ(write_transactions(db_path()), 1u);

  ScratchDir ref_dir;
  RawDb ref(ref_dir.path() / "ref.db");
  apply_reference_migrations(ref, 4);
  for (const char* stmt : kReferenceEnsured) ref.exec(stmt);
  // One table of our own beside the history's: the recordings of deleted
  // entries still to remove.
  ref.exec("CREATE TABLE IF NOT EXISTS deleted_recordings (file_name TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID");

  RawDb db(db_path());
  const std::string schema_sql =
      "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name";
  EXPECT_EQ(db.rows(schema_sql), ref.rows(schema_sql));
  const std::string columns_sql = "SELECT * FROM pragma_table_info('transcription_history')";
  EXPECT_EQ(db.rows(columns_sql), ref.rows(columns_sql));
  EXPECT_EQ(column_names(db), kAllColumns);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "4");
  // One index of our own, for retention; the version stays what it was.
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM sqlite_master WHERE type = 'index'"),
            "transcription_history_retention");
}

TEST_F(HistoryTest, SecondStartChangesNothingAndKeepsRows) {
  auto first = manager();
  save(*first, 100);
  RawDb db(db_path());
  const auto schema = db.rows("SELECT sql FROM sqlite_master");
  const std::uint32_t writes = write_transactions(db_path());
  StderrLog log;
  ASSERT_TRUE(manager());
  const std::string lines = log.take();
  EXPECT_EQ(write_transactions(db_path()), writes);
  EXPECT_FALSE(has(lines, "Added the")) << lines;
  EXPECT_FALSE(has(lines, "migrated")) << lines;
  EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master"), schema);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "4");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM transcription_history"), "1");
}

struct LegacyCase {
  const char* name;
  int applied_migrations;                     // schema the earlier version left
  std::vector<std::pair<int, int>> legacy;    // rows of _sqlx_migrations (version, success)
  bool has_legacy_table;
  int user_version;                           // value before the start
  std::string expected_user_version;
};

void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.name; }

class LegacyDatabaseTest : public HistoryTest, public ::testing::WithParamInterface<LegacyCase> {};

// A migration that ran twice would fail ("duplicate column name"), so a
// successful start also proves that no applied migration ran again.
TEST_P(LegacyDatabaseTest, ImportsTrackingAndMigratesTheRest) {
  const LegacyCase& c = GetParam();
  {
    RawDb db(db_path());
    apply_reference_migrations(db, c.applied_migrations);
    if (c.has_legacy_table) add_legacy_table(db, c.legacy);
    db.exec("PRAGMA user_version = " + std::to_string(c.user_version));
    if (c.applied_migrations >= 1)
      db.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
              "VALUES ('old.wav', 5, 'Old', 'kept')");
  }
  StderrLog log;
  ASSERT_TRUE(manager());
  const std::string lines = log.take();
  EXPECT_EQ(has(lines, "Migration tracking converted: user_version set to " +
                           std::to_string(c.applied_migrations)),
            c.has_legacy_table && c.user_version == 0 && c.applied_migrations > 0)
      << lines;
  RawDb db(db_path());
  EXPECT_EQ(db.scalar("PRAGMA user_version"), c.expected_user_version);
  EXPECT_EQ(column_names(db), kAllColumns);
  if (c.applied_migrations >= 1) {
    EXPECT_EQ(db.rows("SELECT file_name, transcription_text, post_process_requested, source_name "
                      "FROM transcription_history"),
              (std::vector<std::vector<std::string>>{{"old.wav", "kept", "0", "NULL"}}));
  }
  if (c.has_legacy_table) {  // read, never written or dropped
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM _sqlx_migrations"), std::to_string(c.legacy.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LegacyDatabaseTest,
    ::testing::Values(
        LegacyCase{"AllFourApplied", 4, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, true, 0, "4"},
        LegacyCase{"UpToTwoThenMigrationsThreeAndFour", 2, {{1, 1}, {2, 1}}, true, 0, "4"},
        LegacyCase{"FailedLegacyRowIsNotCounted", 2, {{1, 1}, {2, 1}, {3, 0}}, true, 0, "4"},
        LegacyCase{"UserVersionAlreadySetWins", 3, {{1, 1}}, true, 3, "4"},
        LegacyCase{"NoSuccessfulRowMigratesFromZero", 0, {{1, 0}}, true, 0, "4"},
        LegacyCase{"EmptyLegacyTable", 0, {}, true, 0, "4"},
        LegacyCase{"NoLegacyTableAtVersionTwo", 2, {}, false, 2, "4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryTest, NewerVersionOpensWithoutMigratingButAddsEnsuredColumns) {
  {
    RawDb db(db_path());
    apply_reference_migrations(db, 1);
    db.exec("PRAGMA user_version = 7");
  }
  StderrLog log;
  auto m = manager();
  ASSERT_TRUE(m);
  const std::string lines = log.take();
  EXPECT_TRUE(has(lines, "history.db is from a newer version of Vumo; opening it without migrating"))
      << lines;
  EXPECT_FALSE(has(lines, "migrated")) << lines;
  RawDb db(db_path());
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "7");
  EXPECT_EQ(column_names(db),
            (std::vector<std::string>{"id", "file_name", "timestamp", "saved", "title",
                                      "transcription_text", "source_name", "language",
                                      "language_source"}));
}

TEST_F(HistoryTest, FailedMigrationRollsBackToThePreviousSchema) {
  {
    RawDb db(db_path());
    apply_reference_migrations(db, 2);
    // Migration 3 would succeed, migration 4 then fails on the existing column.
    db.exec(kReferenceMigrations[3]);
    db.exec("PRAGMA user_version = 2");
  }
  auto m = open();
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().find("duplicate column name"), std::string::npos) << m.error();
  RawDb db(db_path());
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "2");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pragma_table_info('transcription_history') "
                      "WHERE name = 'post_process_prompt'"),
            "0");
}

// A file SQLite refuses as damaged is kept aside and a new
// history starts; one that is only locked or unreadable for another reason is
// an error and stays as it is.
TEST_F(HistoryTest, ADamagedDatabaseIsKeptAsideAndANewOneStarts) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::size_t carried;  // rows still readable, carried into the new file
    bool nothing_lost;    // the damaged file's table read whole
  };
  const Case cases[] = {
      {"random bytes",
       [](const fs::path& db) {
         std::string bytes(8192, '\0');
         for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
         write_file(db, bytes);
       },
       0, false},
      {"a damaged schema page",
       [](const fs::path& db) {
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f << std::string(900, '\x5a');
       },
       1, false},
      // The table itself reads to its end: the history is repaired, not new.
      {"a damaged index page",
       [](const fs::path& db) {
         std::size_t page = 0, size = 0;
         {
           RawDb raw(db);
           page = std::stoul(raw.scalar("SELECT rootpage FROM sqlite_master WHERE name = "
                                        "'transcription_history_retention'"));
           size = std::stoul(raw.scalar("PRAGMA page_size"));
         }
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>((page - 1) * size));
         f << std::string(size, '\x5a');
       },
       1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    save(*manager(), 1);
    c.damage(db_path());
    const std::string damaged = testing::read_file(db_path());

    StderrLog log;
    auto m = open();
    const std::string lines = log.take();
    ASSERT_TRUE(m.has_value()) << m.error() << lines;
    ASSERT_TRUE((*m)->database_reset());
    const auto kept = std::optional<fs::path>((*m)->database_reset()->kept);
    EXPECT_EQ((*m)->database_reset()->nothing_lost, c.nothing_lost);
    EXPECT_EQ(kept->parent_path(), dir.path());
    EXPECT_TRUE(kept->filename().string().starts_with("history.db.20")) << *kept;
    EXPECT_EQ(kept->extension(), ".corrupt");
    EXPECT_EQ(testing::read_file(*kept), damaged);
    EXPECT_TRUE(has(lines, "history.db could not be read")) << lines;
    // The new history works, with what could still be read.
    EXPECT_EQ(ids().size(), c.carried);
    save(**m, 2);
    EXPECT_EQ(ids().size(), c.carried + 1);
    EXPECT_FALSE((*open())->database_reset());
  }

  // Locked by another process: not damage. The file stays where it is.
  fs::remove_all(dir.path());
  fs::create_directories(dir.path());
  save(*manager(), 1);
  RawDb holder(db_path());
  holder.exec("BEGIN EXCLUSIVE");
  auto locked = HistoryManager::create(dir.path(), {events, settings, &clock, std::chrono::milliseconds(50)});
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "database is locked");
  holder.exec("ROLLBACK");
  EXPECT_EQ(ids().size(), 1u);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".corrupt") << e.path();
}

// Overwrites page `page` (from 1) of a database file with noise.
void damage_page(const fs::path& db, std::size_t page) {
  RawDb raw(db);
  const auto size = static_cast<std::size_t>(std::stoul(raw.scalar("PRAGMA page_size")));
  std::string noise(size, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + page * 31) % 251);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>((page - 1) * size));
  f << noise;
}

// Damage beyond the first page (the table's root page overwritten) found at
// creation or by a later save: the file is kept aside, the rows on the pages
// that still read are carried into the new database, and a save that met
// the damage lands in the new one. The root held no rows, only the way to
// the pages below it: nothing was lost, and the history is told repaired.
TEST_F(HistoryTest, DamageBeyondTheFirstPageIsSalvagedWithTheRowsThatStillRead) {
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "found at start" : "found by a save");
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    std::vector<DatabaseReset> resets;
    auto m = HistoryManager::create(
        dir.path(), {events, settings, &clock, std::chrono::milliseconds(5000),
                     [&](const DatabaseReset& reset) { resets.push_back(reset); }});
    ASSERT_TRUE(m) << m.error();
    {
      // Enough rows for several leaf pages under an interior root.
      RawDb raw(db_path());
      raw.exec("BEGIN");
      for (int i = 1; i <= 300; ++i) {
        raw.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
                 "post_processed_text) VALUES ('vumo-" + std::to_string(i) + ".wav', " + std::to_string(1000 + i) +
                 ", " + std::to_string(i % 2) + ", 'Recording', 'the words of dictation number " + std::to_string(i) +
                 "', " + (i % 3 == 0 ? std::string("'POLISHED'") : std::string("NULL")) + ")");
      }
      raw.exec("COMMIT");
      ASSERT_EQ(raw.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'transcription_history'"), "2");
    }
    damage_page(db_path(), 2);

    StderrLog log;
    std::shared_ptr<HistoryManager> salvaged;
    if (at_start) {
      auto again = open();
      ASSERT_TRUE(again) << again.error();
      salvaged = *again;
      ASSERT_TRUE(salvaged->database_reset());
      EXPECT_TRUE(salvaged->database_reset()->nothing_lost);
    } else {
      HistoryEntry e;
      e.file_name = "vumo-new.wav";
      e.timestamp = 5000;
      e.transcription_text = "after the damage";
      auto saved = (*m)->save_entry(e);
      ASSERT_TRUE(saved) << saved.error() << log.take();
      ASSERT_EQ(resets.size(), 1u);
      EXPECT_EQ(resets[0].kept.extension(), ".corrupt");
      EXPECT_TRUE(resets[0].nothing_lost);
      salvaged = *m;
    }
    const std::string lines = log.take();
    EXPECT_TRUE(has(lines, "history.db could not be read")) << lines;
    EXPECT_FALSE(history::db::is_damaged_database(db_path()));

    // Every row lived on a leaf page below the damaged root: all of them came.
    RawDb raw(db_path());
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM transcription_history WHERE id <= 300"), "300");
    EXPECT_EQ(raw.scalar("SELECT transcription_text FROM transcription_history WHERE id = 42"),
              "the words of dictation number 42");
    EXPECT_EQ(raw.scalar("SELECT saved || '/' || IFNULL(post_processed_text, '-') FROM transcription_history "
                         "WHERE id = 3"),
              "1/POLISHED");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM transcription_history WHERE transcription_text = 'after the damage'"),
              at_start ? "0" : "1");
    auto page = salvaged->get_history_entries(std::nullopt, 10);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->entries.size(), 10u);
    // A new row never takes the id of a carried one.
    HistoryEntry next;
    next.file_name = "vumo-next.wav";
    next.timestamp = 6000;
    auto stored = salvaged->save_entry(next);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_GT(stored->id, 300);
  }
}

// Whatever page is damaged, salvage reads without fault and carries only
// true rows: every row it returns is one that was stored, as stored, and at
// most the rows of the damaged page are lost. A long transcript spread over
// overflow pages comes back whole while those pages are intact. Salvage
// says that every row was read only when it was: with the table's root
// page damaged, not with a page that held rows.
TEST_F(HistoryTest, SalvageReadsOnlyTrueRowsWhicheverPageIsDamaged) {
  manager();
  const std::string long_text(10000, 'w');
  std::map<std::int64_t, std::string> stored;
  {
    RawDb raw(db_path());
    raw.exec("BEGIN");
    for (int i = 1; i <= 300; ++i) {
      const std::string text = i == 150 ? long_text : "dictation " + std::to_string(i);
      raw.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES "
               "('', " + std::to_string(i) + ", 0, 'Recording', '" + text + "')");
      stored[i] = text;
    }
    raw.exec("DELETE FROM transcription_history WHERE id BETWEEN 200 AND 230");  // free pages of deleted rows
    raw.exec("COMMIT");
    for (int i = 200; i <= 230; ++i) stored.erase(i);
  }
  std::size_t root = 0;
  {
    RawDb raw(db_path());
    root = std::stoul(raw.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'transcription_history'"));
  }
  const std::string pristine = testing::read_file(db_path());
  const std::size_t page_size = 4096;
  const std::size_t pages = pristine.size() / page_size;
  ASSERT_GT(pages, 8u);
  std::size_t losses = 0;
  for (std::size_t page = 1; page <= pages; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    testing::write_file(db_path(), pristine);
    damage_page(db_path(), page);
    const auto salvage = read_salvageable_rows(db_path());
    const auto& rows = salvage.rows;
    EXPECT_GE(rows.size() + 120, stored.size());  // a leaf page holds about 110 of these rows
    // The body of an overflow page holds no structure to find its damage
    // by (SQLite reads it as it is): the long row's text may come garbled.
    const bool whole = rows.size() == stored.size();
    for (const auto& row : rows) {
      ASSERT_TRUE(stored.contains(row.id)) << "a row that was never stored, or was deleted: " << row.id;
      if (row.id != 150) {
        EXPECT_EQ(row.transcription_text, stored[row.id]);
      }
    }
    if (salvage.all_rows_read) {
      EXPECT_TRUE(whole) << "every row said read, " << rows.size() << " of " << stored.size() << " came";
    }
    if (page == root) {
      EXPECT_TRUE(salvage.all_rows_read);
      EXPECT_TRUE(whole);
    }
    losses += !whole;
  }
  EXPECT_GT(losses, 4u);  // the leaf pages' damage lost rows
  testing::write_file(db_path(), pristine);
  damage_page(db_path(), 1);
  bool long_row = false;
  for (const auto& row : read_salvageable_rows(db_path()).rows)
    if (row.id == 150) long_row = row.transcription_text == long_text;
  EXPECT_TRUE(long_row);
}

// A file cut short (an interrupted copy, a full disk) by any length up to
// three pages, whole pages or not: the history is told repaired only when
// every entry the file held is in the new one, as it was; a cut that took
// rows says so. The same holds when the table's root page is damaged too,
// where the rows are found below the root without it: uncut, that file is
// told repaired; the intact file opens as it is.
TEST_F(HistoryTest, AFileCutShortIsToldRepairedOnlyWhenNoEntryIsMissing) {
  add_dictations(300);
  const auto held = RawDb(db_path()).rows(kAllRows);
  const std::string intact = testing::read_file(db_path());
  const std::size_t page_size = 4096;
  ASSERT_GT(intact.size(), 4 * page_size);
  ASSERT_EQ(RawDb(db_path()).scalar("SELECT rootpage FROM sqlite_master WHERE name = 'transcription_history'"), "2");
  damage_page(db_path(), 2);
  const std::string rootless = testing::read_file(db_path());

  std::vector<std::size_t> cuts = {0, page_size, 2 * page_size, 3 * page_size};
  for (std::size_t cut = 1; cut <= 3 * page_size; cut += 97) cuts.push_back(cut);
  for (const bool root_damaged : {false, true}) {
    const std::string& file = root_damaged ? rootless : intact;
    std::size_t told_lost = 0;
    for (const std::size_t cut : cuts) {
      SCOPED_TRACE(std::string(root_damaged ? "root damaged, " : "") + "cut by " + std::to_string(cut) + " bytes");
      const std::string damaged = file.substr(0, file.size() - cut);
      std::string lines;
      auto m = open_file(damaged, lines);
      ASSERT_TRUE(m) << m.error() << lines;
      const auto& reset = (*m)->database_reset();
      if (cut == 0 && !root_damaged) {
        EXPECT_FALSE(reset);
        continue;
      }
      // Every cut is damage: a history met as whole holds every entry.
      if (!reset) {
        EXPECT_EQ(RawDb(db_path()).rows(kAllRows), held) << "met as whole with entries missing";
        continue;
      }
      EXPECT_EQ(testing::read_file(reset->kept), damaged);
      const auto carried = RawDb(db_path()).rows(kAllRows);
      if (reset->nothing_lost) {
        EXPECT_EQ(carried, held) << "told repaired, " << carried.size() << " of " << held.size() << " entries came";
      }
      if (cut == 0) {
        EXPECT_TRUE(reset->nothing_lost);
        EXPECT_EQ(carried, held);
      }
      told_lost += !reset->nothing_lost;
    }
    EXPECT_GT(told_lost, 0u);
  }
}

// A file an earlier version left (its schema to be migrated) cut short by
// a few bytes: the damage is found before the start-up's set-up writes to
// the file, which would fill it up to whole pages with the lost bytes read
// as zeros and so make it look whole.
TEST_F(HistoryTest, AFileOfTheEarlierSchemaCutShortIsFoundBeforeItIsMigrated) {
  const std::string columns =
      "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
      "post_process_prompt FROM transcription_history ORDER BY id";
  std::vector<std::vector<std::string>> held;
  {
    RawDb raw(db_path());
    apply_reference_migrations(raw, 3);
    raw.exec("PRAGMA user_version = 3");
    raw.exec("BEGIN");
    for (int i = 1; i <= 300; ++i) {
      raw.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
               "post_processed_text) VALUES ('vumo-" + std::to_string(i) + ".wav', " + std::to_string(1000 + i) +
               ", 0, 'Recording', 'dictation number " + std::to_string(i) + "', " +
               (i % 3 == 0 ? "'POLISHED'" : "NULL") + ")");
    }
    raw.exec("COMMIT");
    held = raw.rows(columns);
  }
  const std::string intact = testing::read_file(db_path());
  std::size_t met_as_whole = 0;
  for (std::size_t cut = 1; cut <= 127; ++cut) {
    SCOPED_TRACE("cut by " + std::to_string(cut) + " bytes");
    const std::string damaged = intact.substr(0, intact.size() - cut);
    std::string lines;
    auto m = open_file(damaged, lines);
    ASSERT_TRUE(m) << m.error() << lines;
    const auto& reset = (*m)->database_reset();
    if (!reset) {
      ++met_as_whole;
      continue;
    }
    EXPECT_TRUE(testing::read_file(reset->kept) == damaged) << "the kept file is not the damaged one";
    if (reset->nothing_lost) {
      const auto carried = RawDb(db_path()).rows(columns);
      EXPECT_TRUE(carried == held) << "told repaired, " << carried.size() << " of " << held.size() << " entries came";
    }
  }
  EXPECT_EQ(met_as_whole, 0u);
}

// A healthy history that another program switched to WAL mode and holds
// open keeps part of its pages in the WAL file: it is met as it is, with
// the rows that are still only in the WAL, and is not set aside as damaged.
TEST_F(HistoryTest, AHistoryAnotherProgramKeepsInWalModeIsMetAsItIs) {
  add_dictations(20);
  RawDb other(db_path());
  ASSERT_EQ(other.scalar("PRAGMA journal_mode = WAL"), "wal");
  other.exec("BEGIN");
  for (int i = 0; i < 300; ++i) {
    other.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES ('', " +
               std::to_string(5000 + i) + ", 'Recording', 'written in WAL mode')");
  }
  other.exec("COMMIT");
  const auto held = other.rows(kAllRows);
  ASSERT_EQ(held.size(), 320u);
  ASSERT_GT(fs::file_size(dir.path() / "history.db-wal"), 4096u * 4);

  StderrLog log;
  auto m = open();
  const std::string lines = log.take();
  ASSERT_TRUE(m) << m.error() << lines;
  EXPECT_FALSE((*m)->database_reset()) << lines;
  EXPECT_FALSE(db::is_damaged_database(db_path()));
  EXPECT_EQ(other.rows(kAllRows), held);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".corrupt") << e.path();
}

// A leaf page of the table whose cells no longer fill it (its cell count
// lowered, or one cell pointer moved onto the next cell) still reads to the
// end through SQLite, short of the rows no pointer names: those are lost,
// and the history is not told repaired.
TEST_F(HistoryTest, ALeafWhoseCellsDoNotFillItIsNotToldRepaired) {
  add_dictations(300);
  const auto held = RawDb(db_path()).rows(kAllRows);
  const std::string intact = testing::read_file(db_path());
  std::size_t leaf = 0;  // where the table's last leaf page starts
  {
    RawDb raw(db_path());
    const std::size_t page_size = std::stoul(raw.scalar("PRAGMA page_size"));
    const std::size_t root =
        std::stoul(raw.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'transcription_history'"));
    const auto* page = reinterpret_cast<const unsigned char*>(intact.data()) + (root - 1) * page_size;
    ASSERT_EQ(page[0], 0x05) << "the root is to be an interior page";
    const std::size_t right_most = (std::size_t{page[8]} << 24) | (std::size_t{page[9]} << 16) |
                                   (std::size_t{page[10]} << 8) | page[11];
    leaf = (right_most - 1) * page_size;
    ASSERT_EQ(intact[leaf], 0x0d);
    ASSERT_EQ(intact[leaf + 3], 0);
    ASSERT_GT(static_cast<unsigned char>(intact[leaf + 4]), 5);
  }
  const std::pair<const char*, std::function<void(std::string&)>> cases[] = {
      {"its cell count lowered", [&](std::string& f) { f[leaf + 4] = static_cast<char>(f[leaf + 4] - 5); }},
      {"a cell pointer moved onto the next cell",
       [&](std::string& f) {
         f[leaf + 8] = f[leaf + 10];
         f[leaf + 9] = f[leaf + 11];
       }},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    std::string damaged = intact;
    damage(damaged);
    std::string lines;
    auto m = open_file(damaged, lines);
    ASSERT_TRUE(m) << m.error() << lines;
    ASSERT_TRUE((*m)->database_reset()) << lines;
    EXPECT_EQ(testing::read_file((*m)->database_reset()->kept), damaged);
    const auto carried = RawDb(db_path()).rows(kAllRows);
    EXPECT_LT(carried.size(), held.size());
    EXPECT_GT(carried.size() + 6, held.size());
    EXPECT_FALSE((*m)->database_reset()->nothing_lost);
  }
}

// Recordings no row names (the row was lost, or never written) get rows of
// their own when the history starts, dated by their names; other files of
// the folder are left alone.
TEST_F(HistoryTest, RecordingsWithoutARowAreGivenOneAtStart) {
  save(*manager(), 1);
  const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(28, '\0');
  write_file(recordings() / "vumo-1700000000.wav", wav);
  write_file(recordings() / "vumo-1700000000-1.wav", wav);
  write_file(recordings() / "notes.txt", "not a recording");
  write_file(recordings() / "broken.wav", "RIFF");
  auto m = manager();
  auto page = m->get_history_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->entries.size(), 3u);
  std::set<std::string> names;
  for (const auto& e : page->entries) {
    names.insert(e.file_name);
    if (e.file_name.starts_with("vumo-17")) {
      EXPECT_EQ(e.timestamp, 1700000000);
      EXPECT_EQ(e.transcription_text, "");
      EXPECT_FALSE(e.saved);
      EXPECT_EQ(e.source_name, std::nullopt);
    }
  }
  EXPECT_TRUE(names.contains("vumo-1700000000.wav") && names.contains("vumo-1700000000-1.wav"));
  // A second start adds nothing.
  auto again = manager();
  EXPECT_EQ(again->get_history_entries(std::nullopt, std::nullopt)->entries.size(), 3u);
}

// The desktop leaves the adoption out of creation (it reads every row and
// the whole recordings folder) and runs it once its window is up, when a
// dictation of the new run may have written its recording but not yet its
// row: only the recordings of earlier runs are adopted, each announced.
// What creation tells of the recordings of deleted entries it still tells.
TEST_F(HistoryTest, AdoptionLeftForLaterTakesOnlyTheRecordingsOfEarlierRuns) {
  ScopedTimeZone tz(testing::kUtc);
  const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(28, '\0');
  auto earlier = manager();
  const auto listed = save(*earlier, 1);
  const auto deleted = save(*earlier, 2);
  // The deleted entry's recording cannot be removed (a folder in its place).
  fs::remove(recordings() / deleted.file_name);
  fs::create_directory(recordings() / deleted.file_name);
  ASSERT_TRUE(earlier->delete_entry(deleted.id));
  write_file(recordings() / "vumo-1700000000.wav", wav);  // the dictation a crash ended

  HistoryManager::Dependencies deps{events, settings, &clock};
  deps.adopt_later = true;
  auto m = HistoryManager::create(dir.path(), deps);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(ids().size(), 1u) << "adopted at creation";
  EXPECT_EQ((*m)->recordings_not_removed(), std::vector<fs::path>{recordings() / deleted.file_name});

  // A dictation of this run, written but not stored yet.
  const fs::path in_flight = recordings() / "vumo-1800000000.wav";
  write_file(in_flight, wav);
  fs::last_write_time(in_flight, fs::file_time_type::clock::now() + std::chrono::minutes(1));
  events->clear();
  auto adopted = (*m)->adopt_unlisted_recordings();
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(*adopted, 1u);
  const auto rows = RawDb(db_path()).rows("SELECT file_name, timestamp, transcription_text FROM transcription_history ORDER BY id");
  const std::vector<std::vector<std::string>> expected = {{listed.file_name, "1", "text"},
                                                          {"vumo-1700000000.wav", "1700000000", ""}};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(events->payloads("history-update-payload").size(), 1u);
  EXPECT_EQ((*m)->adopt_unlisted_recordings(), Result<std::size_t>(0u));
}

TEST_F(HistoryTest, NegativeUserVersionFailsCreation) {
  {
    RawDb db(db_path());
    db.exec("PRAGMA user_version = -1");
  }
  EXPECT_FALSE(open().has_value());
}

TEST_F(HistoryTest, ExistingRecordingsFolderIsLeftAlone) {
  fs::create_directories(recordings());
  write_file(recordings() / "keep.wav");
  ASSERT_TRUE(manager());
  EXPECT_TRUE(fs::exists(recordings() / "keep.wav"));
}

TEST_F(HistoryTest, UnusableDataDirectoryIsAnError) {
  write_file(dir.path() / "file");
  EXPECT_FALSE(HistoryManager::create(dir.path() / "file" / "sub", {events, settings, &clock})
                   .has_value());
}

// Each operation has its own connection; concurrent writers wait for the
// file lock instead of failing.
TEST_F(HistoryTest, ConcurrentSavesAllLandWithDistinctIds) {
  auto m = manager();
  std::vector<std::jthread> threads;
  std::vector<std::vector<std::int64_t>> ids_by_thread(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        HistoryEntry e;
        e.file_name = "vumo-" + std::to_string(t) + "-" + std::to_string(i) + ".wav";
        auto saved = m->save_entry(e);
        if (saved) ids_by_thread[t].push_back(saved->id);
        (void)m->get_history_entries(std::nullopt, 10);
      }
    });
  }
  threads.clear();
  std::set<std::int64_t> all;
  for (const auto& ids : ids_by_thread) {
    EXPECT_EQ(ids.size(), 10u);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(events->events().size(), 40u);
}

// ---- Titles ----

TEST(HistoryTitle, FormatsLocalTimeInTwoZones) {
  struct Case {
    const char* tz;
    std::int64_t timestamp;
    const char* title;
  };
  const Case cases[] = {
      {testing::kUtc, 1767647220, "Recording January  5, 2026 -  9:07PM"},
      {testing::kUtc, 1763901000, "Recording November 23, 2025 - 12:30PM"},
      {testing::kUtc, 1763856300, "Recording November 23, 2025 - 12:05AM"},
      {testing::kUtc, 0, "Recording January  1, 1970 - 12:00AM"},
      // Auckland in January is on daylight time (+13), in June on standard (+12).
      {testing::kAuckland, 1767647220, "Recording January  6, 2026 - 10:07AM"},
      {testing::kAuckland, 1719748740, "Recording June 30, 2024 - 11:59PM"},
      {testing::kAuckland, -1, "Recording January  1, 1970 - 12:59PM"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(make_title(c.timestamp), c.title) << c.tz << " " << c.timestamp;
  }
}

TEST(HistoryTitle, YearsBeyondFourDigitsAndOutOfRangeInstants) {
  ScopedTimeZone tz(testing::kUtc);
  EXPECT_EQ(make_title(253402300800), "Recording January  1, +10000 - 12:00AM");
  EXPECT_EQ(make_title(-62198755200), "Recording January  1, -0001 - 12:00AM");
  EXPECT_EQ(make_title(std::numeric_limits<std::int64_t>::max()),
            "Recording 9223372036854775807");
  EXPECT_EQ(make_title(std::numeric_limits<std::int64_t>::min()),
            "Recording -9223372036854775808");
  EXPECT_EQ(make_title(9000000000000), "Recording 9000000000000");
}

// ---- Saving ----

TEST_F(HistoryTest, SaveAssignsIdAndTitleAndAnnouncesTheSameEntry) {
  ScopedTimeZone tz(testing::kUtc);
  auto m = manager();
  HistoryEntry e;
  e.id = 999;
  e.title = "ignored";
  e.file_name = "vumo-1.wav";
  e.timestamp = 1767647220;
  e.transcription_text = "hi";
  e.post_process_requested = true;
  e.language = "en";
  e.language_source = LanguageSource::Selected;
  auto first = m->save_entry(e);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = m->save_entry(e);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->title, "Recording January  5, 2026 -  9:07PM");
  EXPECT_NE(first->id, 999);
  EXPECT_EQ(second->id, first->id + 1);

  const auto payloads = events->payloads("history-update-payload");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], to_json_text(HistoryUpdatePayload::added(*first)));
  auto read = m->get_entry_by_id(first->id);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value(), *first);
}

TEST_F(HistoryTest, IdsAreNeverReusedAfterDeletingTheNewest) {
  auto m = manager();
  auto a = save(*m, 1);
  ASSERT_TRUE(m->delete_entry(a.id));
  EXPECT_GT(save(*m, 2).id, a.id);
}

TEST_F(HistoryTest, SaveRefusesNamesOutsideTheRecordingsFolder) {
  auto m = manager();
  for (const char* name : {"../x.wav", "/tmp/x.wav", "a/b.wav", "a\\b.wav", "..", "."}) {
    HistoryEntry e;
    e.file_name = name;
    auto r = m->save_entry(e);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Invalid file path");
  }
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(events->events().empty());
}

// A dictation whose recording could not be written keeps its row, with an
// empty file name: no file is ever touched for it.
TEST_F(HistoryTest, AnEntryWithoutARecordingIsKeptAndDeletedWithoutTouchingFiles) {
  auto m = manager();
  write_file(recordings() / "other.wav");
  HistoryEntry e;
  e.timestamp = 5;
  e.transcription_text = "spoken";
  auto stored = m->save_entry(e);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ((*m->get_entry_by_id(stored->id))->file_name, "");
  EXPECT_EQ(m->get_audio_file_path("").error(), "Invalid file path");
  StderrLog log;
  ASSERT_TRUE(m->delete_entry(stored->id));
  stored = m->save_entry(e);
  settings->retention = {RecordingRetentionPeriod::PreserveLimit, 0};
  ASSERT_TRUE(m->cleanup_old_entries());
  const std::string lines = log.take();
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(fs::exists(recordings() / "other.wav"));
  EXPECT_TRUE(fs::is_directory(recordings()));
  EXPECT_FALSE(has(lines, "Not deleting")) << lines;
}

// A writer that finds the file locked waits only for the busy timeout.
TEST_F(HistoryTest, ASaveIntoALockedDatabaseFailsAfterTheBusyTimeout) {
  auto m = HistoryManager::create(dir.path(), {events, settings, &clock, std::chrono::milliseconds(50)});
  ASSERT_TRUE(m);
  RawDb holder(db_path());
  holder.exec("BEGIN EXCLUSIVE");
  HistoryEntry e;
  e.file_name = "vumo-1.wav";
  const auto started = std::chrono::steady_clock::now();
  auto saved = (*m)->save_entry(e);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "database is locked");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  holder.exec("COMMIT");
  EXPECT_TRUE((*m)->save_entry(e));
}

// Another connection holds the write lock, as a batch of retention does,
// and lets go of it a moment later. Every writer of the history waits for
// it: one that still had a read open when it came to write would be refused
// at once, since SQLite never lets a reader wait for a writer that in turn
// waits for the reader to finish.
TEST_F(HistoryTest, EveryWriteWaitsForTheLockAnotherConnectionHolds) {
  const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(28, '\0');
  std::shared_ptr<HistoryManager> m;
  HistoryEntry e;
  const auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };
  const auto count = [](RawDb& db, const char* table) {
    return db.scalar(std::string("SELECT COUNT(*) FROM ") + table);
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<std::string()> write;  // the error, or nothing
    std::function<void(RawDb&)> check;
  };
  const Case cases[] = {
      {"a keep mark", [&] { m = manager(), e = save(*m, 1); },
       [&] { return error_of(m->toggle_saved_status(e.id)); },
       [&](RawDb& db) { EXPECT_EQ(db.scalar("SELECT saved FROM transcription_history"), "1"); }},
      {"a delete", [&] { m = manager(), e = save(*m, 1); }, [&] { return error_of(m->delete_entry(e.id)); },
       [&](RawDb& db) {
         EXPECT_EQ(count(db, "transcription_history"), "0");
         EXPECT_EQ(count(db, "deleted_recordings"), "0");
         EXPECT_FALSE(fs::exists(recordings() / e.file_name));
       }},
      {"a re-transcription",
       [&] { m = manager(), e = save(*m, 1); },
       [&] {
         return error_of(m->update_transcription(e.id, "again", std::nullopt, std::nullopt, "en", LanguageSource::Model));
       },
       [&](RawDb& db) { EXPECT_EQ(db.scalar("SELECT transcription_text FROM transcription_history"), "again"); }},
      {"a save", [&] { m = manager(); }, [&] { return error_of(m->save_entry(HistoryEntry{})); },
       [&](RawDb& db) { EXPECT_EQ(count(db, "transcription_history"), "1"); }},
      {"the adoption of an earlier run's recording",
       [&] {
         manager();
         write_file(recordings() / "vumo-1700000000.wav", wav);
         fs::last_write_time(recordings() / "vumo-1700000000.wav",
                             fs::file_time_type::clock::now() - std::chrono::minutes(1));
         HistoryManager::Dependencies deps{events, settings, &clock};
         deps.adopt_later = true;
         m = *HistoryManager::create(dir.path(), deps);
       },
       [&] { return error_of(m->adopt_unlisted_recordings()); },
       [&](RawDb& db) { EXPECT_EQ(db.scalar("SELECT file_name FROM transcription_history"), "vumo-1700000000.wav"); }},
      {"the removal of a deleted entry's recording",
       [&] {
         m = manager(), e = save(*m, 1);
         RawDb db(db_path());
         db.exec("DELETE FROM transcription_history");
         db.exec("INSERT INTO deleted_recordings (file_name) VALUES ('" + e.file_name + "')");
       },
       [&] { return error_of(m->remove_deleted_recordings()); },
       [&](RawDb& db) {
         EXPECT_EQ(count(db, "deleted_recordings"), "0");
         EXPECT_FALSE(fs::exists(recordings() / e.file_name));
       }},
      {"the set-up of a file an earlier version left",
       [&] {
         RawDb db(db_path());
         apply_reference_migrations(db, 4);
         db.exec("PRAGMA user_version = 4");
       },
       [&] { return error_of(open()); }, [&](RawDb& db) { EXPECT_EQ(column_names(db), kAllColumns); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    c.prepare();
    RawDb holder(db_path());
    sqlite3_busy_timeout(holder.raw(), 5000);
    holder.exec("BEGIN IMMEDIATE");
    std::atomic<bool> letting_go = false;
    std::jthread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      letting_go = true;
      holder.exec("COMMIT");
    });
    EXPECT_EQ(c.write(), "");
    EXPECT_TRUE(letting_go) << "written while another connection held the lock";
    releaser.join();
    RawDb db(db_path());
    c.check(db);
  }
}

// A long history cut to a few entries while the user marks its oldest
// entries to keep them (the cleanup reaches them last): every mark is
// stored and keeps its entry and recording, none is refused for the lock.
TEST_F(HistoryTest, KeepMarksSetWhileACleanupRunsAreAllStored) {
  constexpr int kDictations = 5000;
  constexpr std::int64_t kFirst = 1'700'000'000;
  testing::fill_dictations(dir.path(), kDictations, kFirst);
  auto m = manager();
  settings->retention = {RecordingRetentionPeriod::PreserveLimit, 5};
  std::atomic<bool> cleaning = true;
  Result<void> cleaned;
  std::jthread cleanup([&] {
    cleaned = m->cleanup_old_entries();
    cleaning = false;
  });
  std::vector<std::int64_t> kept;
  int marks = 0, locked = 0;
  // The dictations were stored oldest first: ids from 1 upwards.
  for (std::int64_t id = 1; cleaning && id <= kDictations; ++id) {
    ++marks;
    auto marked = m->toggle_saved_status(id);
    if (marked) {
      kept.push_back(id);
    } else if (marked.error() == "database is locked") {
      ++locked;
    } else {
      // The cleanup came to it first.
      EXPECT_EQ(marked.error(), "Query returned no rows");
    }
  }
  cleanup.join();
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(locked, 0) << "of " << marks << " marks set while the cleanup ran";
  ASSERT_FALSE(kept.empty());
  RawDb db(db_path());
  for (const std::int64_t id : kept) {
    EXPECT_EQ(db.rows("SELECT saved FROM transcription_history WHERE id = " + std::to_string(id)),
              (std::vector<std::vector<std::string>>{{"1"}}))
        << id;
    EXPECT_TRUE(fs::exists(recordings() / testing::dictation_file_name(kFirst + id - 1))) << id;
  }
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM transcription_history"), std::to_string(kept.size() + 5));
}

// ---- Retention ----

// The candidates come from the retention index, in order: no sort of the
// whole table after every dictation.
TEST_F(HistoryTest, RetentionReadsItsCandidatesThroughTheIndex) {
  ASSERT_TRUE(manager());
  RawDb db(db_path());
  for (const char* query :
       {"SELECT id, file_name FROM transcription_history WHERE saved = 0 AND source_name IS NULL "
        "ORDER BY timestamp DESC LIMIT 250 OFFSET 5",
        "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND source_name IS NULL AND "
        "timestamp < 100 LIMIT 250"}) {
    std::string plan;
    for (auto& row : db.rows(std::string("EXPLAIN QUERY PLAN ") + query)) plan += row.back() + "\n";
    EXPECT_TRUE(has(plan, "transcription_history_retention")) << plan;
    EXPECT_FALSE(has(plan, "TEMP B-TREE")) << plan;
  }
}

// Retention deletes a long surplus in batches, each batch's rows in one
// transaction and their files only after it. A batch that fails leaves its
// rows and all later ones in place with their recordings; what the batches
// before it deleted stays deleted, rows and recordings alike. No row ever
// loses its recording, and no deleted row's recording stays behind.
TEST_F(HistoryTest, RetentionThatFailsPartWayLeavesEveryRowWithItsRecording) {
  struct Case {
    const char* name;
    int refused;  // the dictation whose row cannot be deleted
    bool some_deleted;
  };
  const Case cases[] = {{"the newest of the surplus", 997, false}, {"the oldest", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    auto m = manager();
    constexpr std::int64_t kFirst = 1'700'000'000;
    testing::fill_dictations(dir.path(), 1000, kFirst);
    const auto name = [](int i) { return testing::dictation_file_name(kFirst + i); };
    RawDb db(db_path());
    db.exec("CREATE TRIGGER refuse BEFORE DELETE ON transcription_history WHEN old.file_name = '" + name(c.refused) +
            "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    settings->retention = {RecordingRetentionPeriod::PreserveLimit, 2};
    auto cleaned = m->cleanup_old_entries();
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error(), "refused");
    std::set<std::string> named;
    for (auto& row : db.rows("SELECT file_name FROM transcription_history")) named.insert(row[0]);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(fs::exists(recordings() / name(i)), named.contains(name(i))) << i;
    EXPECT_TRUE(named.contains(name(c.refused)));
    EXPECT_EQ(named.size() < 1000, c.some_deleted) << named.size();

    db.exec("DROP TRIGGER refuse");
    ASSERT_TRUE(m->cleanup_old_entries());
    EXPECT_EQ(db.rows("SELECT file_name FROM transcription_history ORDER BY id"),
              (std::vector<std::vector<std::string>>{{name(998)}, {name(999)}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(recordings()), fs::directory_iterator()), 2);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM deleted_recordings"), "0");
  }
}

TEST_F(HistoryTest, PreserveLimitDeletesTheOldestUnsavedDictationsOnly) {
  auto m = manager();
  std::vector<HistoryEntry> dictations;
  for (int i = 0; i < 7; ++i) dictations.push_back(save(*m, 1000 + i));
  auto kept = save(*m, 1, /*saved=*/true);
  auto imported = save(*m, 2, false, "talk.mp3");
  events->clear();

  settings->retention = {RecordingRetentionPeriod::PreserveLimit, 5};
  ASSERT_TRUE(m->cleanup_old_entries());
  for (int i = 0; i < 7; ++i) {
    const bool gone = i < 2;
    EXPECT_EQ(m->get_entry_by_id(dictations[i].id)->has_value(), !gone) << i;
    EXPECT_EQ(fs::exists(recordings() / dictations[i].file_name), !gone) << i;
  }
  EXPECT_TRUE(m->get_entry_by_id(kept.id)->has_value());
  EXPECT_TRUE(m->get_entry_by_id(imported.id)->has_value());
  EXPECT_TRUE(events->events().empty());  // retention announces nothing

  settings->retention.history_limit = 0;
  ASSERT_TRUE(m->cleanup_old_entries());
  EXPECT_EQ(ids(), (std::vector<std::string>{std::to_string(kept.id), std::to_string(imported.id)}));
}

// Retention measures fixed spans of seconds in UTC: the local zone changes
// titles, never which rows go.
TEST_F(HistoryTest, PeriodCutoffIsTheSameInEveryTimeZone) {
  struct Period {
    RecordingRetentionPeriod period;
    std::int64_t seconds;
  };
  const Period periods[] = {{RecordingRetentionPeriod::Days3, 259200},
                            {RecordingRetentionPeriod::Weeks2, 1209600},
                            {RecordingRetentionPeriod::Months3, 7776000}};
  for (const char* zone : {testing::kUtc, testing::kAuckland}) {
    ScopedTimeZone tz(zone);
    for (const auto& p : periods) {
      auto m = manager();
      settings->retention = {RecordingRetentionPeriod::Never, 0};
      const std::int64_t cutoff = now() - p.seconds;
      auto at_cutoff = save(*m, cutoff);
      auto older = save(*m, cutoff - 1);
      auto saved_old = save(*m, cutoff - 100, /*saved=*/true);
      auto imported_old = save(*m, cutoff - 100, false, "in.wav");
      auto younger = save(*m, now());

      ASSERT_TRUE(m->cleanup_old_entries());  // never: nothing goes
      EXPECT_TRUE(m->get_entry_by_id(older.id)->has_value());

      settings->retention.period = p.period;
      ASSERT_TRUE(m->cleanup_old_entries());
      EXPECT_TRUE(m->get_entry_by_id(at_cutoff.id)->has_value()) << zone;
      EXPECT_FALSE(m->get_entry_by_id(older.id)->has_value()) << zone;
      EXPECT_FALSE(fs::exists(recordings() / older.file_name));
      EXPECT_TRUE(m->get_entry_by_id(saved_old.id)->has_value());
      EXPECT_TRUE(m->get_entry_by_id(imported_old.id)->has_value());
      EXPECT_TRUE(m->get_entry_by_id(younger.id)->has_value());

      // The clock moves on: the entry at the cutoff is now one second too old.
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(m->cleanup_old_entries());
      EXPECT_FALSE(m->get_entry_by_id(at_cutoff.id)->has_value()) << zone;
    }
  }
}

TEST_F(HistoryTest, DeleteOldEntriesCountsRemovedFilesOnly) {
  auto m = manager();
  auto present = save(*m, 1);
  auto missing = save(*m, 2);
  fs::remove(recordings() / missing.file_name);
  // A folder in place of the recording cannot be unlinked: the row goes, it stays.
  auto stuck = save(*m, 3);
  fs::remove(recordings() / stuck.file_name);
  fs::create_directory(recordings() / stuck.file_name);

  StderrLog log;
  auto count = m->delete_old_entries({{present.id, present.file_name},
                                      {missing.id, missing.file_name},
                                      {stuck.id, stuck.file_name}});
  const std::string lines = log.take();
  EXPECT_TRUE(has(lines, "Failed to delete WAV file " +
                             (recordings() / stuck.file_name).string() + ": "))
      << lines;
  EXPECT_FALSE(has(lines, missing.file_name)) << lines;
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(fs::is_directory(recordings() / stuck.file_name));
  EXPECT_EQ(m->delete_old_entries({}), std::size_t{0});
}

TEST_F(HistoryTest, StoredNamesThatLeaveTheFolderNeverReachTheFileSystem) {
  auto m = manager();
  const fs::path outside = dir.path() / "outside.wav";
  write_file(outside);
  {
    RawDb db(db_path());
    for (const std::string& name :
         std::vector<std::string>{"../outside.wav", outside.string(), "sub/../../outside.wav"})
      db.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
              "VALUES ('" + name + "', 1, 't', '')");
  }
  settings->retention = {RecordingRetentionPeriod::PreserveLimit, 0};
  ASSERT_TRUE(m->cleanup_old_entries());
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(fs::exists(outside));

  {
    RawDb db(db_path());
    db.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
            "transcription_text) VALUES ('../outside.wav', 1, 1, 't', '')");
  }
  const auto id = std::stoll(ids().at(0));
  ASSERT_TRUE(m->delete_entry(id));
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(HistoryTest, CleanupReportsDatabaseErrors) {
  auto m = manager();
  {
    RawDb db(db_path());
    db.exec("DROP TABLE transcription_history");
  }
  settings->retention = {RecordingRetentionPeriod::Days3, 0};
  EXPECT_FALSE(m->cleanup_old_entries().has_value());
  settings->retention = {RecordingRetentionPeriod::Never, 0};
  EXPECT_TRUE(m->cleanup_old_entries().has_value());  // never opens the database
}

// ---- Paging ----

TEST_F(HistoryTest, PagingIsCappedAndHasMoreLooksOneRowAhead) {
  auto m = manager();
  {
    RawDb db(db_path());  // one transaction: 150 separate commits would only test the disk
    db.exec("BEGIN");
    for (int i = 0; i < 150; ++i)
      db.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
              "VALUES ('f.wav', " + std::to_string(i) + ", 't', '')");
    db.exec("COMMIT");
  }
  std::vector<std::int64_t> all;
  for (const auto& id : ids()) all.push_back(std::stoll(id));
  const std::int64_t newest = all.back(), oldest = all.front();

  auto capped = m->get_history_entries(std::nullopt, 500);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->entries.size(), 100u);
  EXPECT_TRUE(capped->has_more);
  EXPECT_EQ(capped->entries.front().id, newest);

  auto empty_page = m->get_history_entries(std::nullopt, 0);
  EXPECT_TRUE(empty_page->entries.empty());
  EXPECT_TRUE(empty_page->has_more);
  auto below_second = m->get_history_entries(all[1], 0);
  EXPECT_TRUE(below_second->entries.empty());
  EXPECT_TRUE(below_second->has_more);

  for (std::int64_t cursor : {oldest, oldest - 1, std::int64_t{-5}}) {
    auto none = m->get_history_entries(cursor, 10);
    EXPECT_TRUE(none->entries.empty()) << cursor;
    EXPECT_FALSE(none->has_more) << cursor;
  }

  auto whole = m->get_history_entries(std::int64_t{3}, std::nullopt);
  EXPECT_EQ(whole->entries.size(), 150u);
  EXPECT_FALSE(whole->has_more);

  // Walking page by page visits every entry once, newest first.
  std::vector<std::int64_t> walked;
  std::optional<std::int64_t> cursor;
  for (;;) {
    auto page = m->get_history_entries(cursor, 40);
    ASSERT_TRUE(page.has_value());
    for (const auto& e : page->entries) walked.push_back(e.id);
    if (!page->has_more) break;
    cursor = page->entries.back().id;
  }
  EXPECT_EQ(walked, std::vector<std::int64_t>(all.rbegin(), all.rend()));
}

TEST_F(HistoryTest, ARowThatCannotBeMappedFailsTheWholePage) {
  auto m = manager();
  save(*m, 1);
  {
    RawDb db(db_path());
    db.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
            "VALUES ('b.wav', 'not a number', 't', '')");
  }
  auto page = m->get_history_entries(std::nullopt, 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().find("timestamp"), std::string::npos) << page.error();
}

// ---- Toggling, paths, deletion ----

TEST_F(HistoryTest, ToggleTwiceRestoresTheFlagAndSendsTwoEvents) {
  auto m = manager();
  auto e = save(*m, 1);
  events->clear();
  ASSERT_TRUE(m->toggle_saved_status(e.id));
  EXPECT_TRUE((*m->get_entry_by_id(e.id))->saved);
  ASSERT_TRUE(m->toggle_saved_status(e.id));
  EXPECT_FALSE((*m->get_entry_by_id(e.id))->saved);
  const std::string toggled = R"({"action":"toggled","id":)" + std::to_string(e.id) + "}";
  EXPECT_EQ(events->payloads("history-update-payload"),
            (std::vector<std::string>{toggled, toggled}));

  auto unknown = m->toggle_saved_status(e.id + 100);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Query returned no rows");
  EXPECT_EQ(events->events().size(), 2u);
}

TEST_F(HistoryTest, AudioPathsStayInsideTheRecordingsFolder) {
  auto m = manager();
  EXPECT_EQ(m->get_audio_file_path("never-written.wav"),
            (recordings() / "never-written.wav").string());
  EXPECT_EQ(m->get_audio_file_path("name with spaces..wav"),
            (recordings() / "name with spaces..wav").string());
  for (const char* name : {"../history.db", "/etc/passwd", "a/b.wav", "a\\b.wav", "", ".", "..",
                           "sub/../../x", "\xff.wav"}) {
    auto r = m->get_audio_file_path(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Invalid file path");
  }
}

TEST_F(HistoryTest, DeletionRemovesRowAndRecordingAndAnnouncesIt) {
  auto m = manager();
  auto gone = save(*m, 1);
  auto other = save(*m, 2);
  events->clear();
  ASSERT_TRUE(m->delete_entry(gone.id));
  EXPECT_FALSE(m->get_entry_by_id(gone.id)->has_value());
  EXPECT_FALSE(fs::exists(recordings() / gone.file_name));
  EXPECT_TRUE(fs::exists(recordings() / other.file_name));

  // Unknown ids and missing files are no error; the event still goes out.
  ASSERT_TRUE(m->delete_entry(12345));
  fs::remove(recordings() / other.file_name);
  ASSERT_TRUE(m->delete_entry(other.id));
  EXPECT_EQ(events->payloads("history-update-payload"),
            (std::vector<std::string>{
                R"({"action":"deleted","id":)" + std::to_string(gone.id) + "}",
                R"({"action":"deleted","id":12345})",
                R"({"action":"deleted","id":)" + std::to_string(other.id) + "}"}));
}

TEST_F(HistoryTest, DeletionWhoseFileCannotBeRemovedStillDeletesTheRow) {
  auto m = manager();
  auto e = save(*m, 1);
  fs::remove(recordings() / e.file_name);
  fs::create_directory(recordings() / e.file_name);
  StderrLog log;
  ASSERT_TRUE(m->delete_entry(e.id));
  const std::string lines = log.take();
  EXPECT_TRUE(has(lines, "Failed to delete audio file " +
                             (recordings() / e.file_name).string() + ": "))
      << lines;
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(fs::is_directory(recordings() / e.file_name));
}

// A recording that could not be removed with its entry (user deletion or
// retention) is never taken for an interrupted dictation's at the next
// start: it is removed then, or named as left behind while it stays.
TEST_F(HistoryTest, ARecordingThatOutlivedItsEntryNeverBringsItBack) {
  const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(28, '\0');
  for (const bool by_retention : {false, true}) {
    SCOPED_TRACE(by_retention ? "deleted by retention" : "deleted by the user");
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    auto m = manager();
    const auto e = save(*m, 1);
    const auto file = recordings() / e.file_name;
    // The file cannot be removed (a folder in its place is never removed).
    fs::remove(file);
    fs::create_directory(file);
    if (by_retention) {
      ASSERT_TRUE(m->delete_old_entries({{e.id, e.file_name}}));
    } else {
      ASSERT_TRUE(m->delete_entry(e.id));
    }
    ASSERT_TRUE(ids().empty());

    // A start while it stays: no entry, and the file is named.
    auto second = manager();
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(second->recordings_not_removed(), std::vector<fs::path>{file});

    // The recording stayed as the file it was; the next start removes it.
    fs::remove(file);
    write_file(file, wav);
    auto third = manager();
    EXPECT_TRUE(ids().empty()) << "the deleted entry came back";
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(third->recordings_not_removed().empty());
    // An interrupted dictation's recording is still given its entry.
    write_file(recordings() / "vumo-1700000000.wav", wav);
    EXPECT_EQ(manager()->get_history_entries(std::nullopt, std::nullopt)->entries.size(), 1u);
  }
}

// ---- Lookups and background-job updates ----

TEST_F(HistoryTest, LookupMapsColumnsByNameAndToleratesUnknownLanguageSources) {
  auto m = manager();
  EXPECT_EQ(m->get_entry_by_id(77).value(), std::nullopt);
  auto e = save(*m, 1);
  RawDb db(db_path());
  for (const char* text : {"Model", "MODEL", "auto", ""}) {
    db.exec(std::string("UPDATE transcription_history SET language_source = '") + text + "'");
    auto read = m->get_entry_by_id(e.id);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)->language_source, std::nullopt) << text;
  }
  // A column of the wrong type fails the whole lookup, not just that field.
  db.exec("UPDATE transcription_history SET title = x'41'");
  auto broken = m->get_entry_by_id(e.id);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Invalid column type Blob at index: 4, name: title");
}

TEST_F(HistoryTest, UpdateTranscriptionWritesTheResultAndKeepsTheRest) {
  auto m = manager();
  auto e = save(*m, 1, /*saved=*/true, "talk.mp4");
  ASSERT_TRUE(m->update_transcription(e.id, "first", "Post", "Prompt", "en",
                                      LanguageSource::Detected));
  events->clear();

  auto updated = m->update_transcription(e.id, "second", std::nullopt, std::nullopt, "de",
                                         LanguageSource::Model);
  ASSERT_TRUE(updated.has_value()) << updated.error();
  HistoryEntry expected = e;
  expected.transcription_text = "second";
  expected.language = "de";
  expected.language_source = LanguageSource::Model;
  EXPECT_EQ(*updated, expected);
  EXPECT_EQ(m->get_entry_by_id(e.id)->value(), expected);
  EXPECT_EQ(events->payloads("history-update-payload"),
            (std::vector<std::string>{to_json_text(HistoryUpdatePayload::updated(expected))}));
  RawDb db(db_path());
  EXPECT_EQ(db.scalar("SELECT language_source FROM transcription_history"), "model");
}

TEST_F(HistoryTest, UpdateOfAVanishedEntryFailsWithoutAnEvent) {
  auto m = manager();
  auto e = save(*m, 1);
  ASSERT_TRUE(m->delete_entry(e.id));
  events->clear();
  auto r = m->update_transcription(e.id, "late", std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "History entry " + std::to_string(e.id) + " not found");
  EXPECT_TRUE(events->events().empty());
}

TEST_F(HistoryTest, ImportedEntryWaitsEmptyThenCarriesItsTranscript) {
  auto m = manager();
  HistoryEntry e;
  e.file_name = "vumo-file-1.wav";
  e.timestamp = 50;
  e.source_name = "lecture.mkv";
  auto saved = m->save_entry(e);
  ASSERT_TRUE(saved.has_value());
  auto read = m->get_entry_by_id_blocking(saved->id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->transcription_text, "");
  EXPECT_EQ((*read)->language, std::nullopt);
  EXPECT_EQ((*read)->source_name, "lecture.mkv");
}

}  // namespace
}  // namespace vumo::history
