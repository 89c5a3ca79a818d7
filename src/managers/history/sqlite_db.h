// A thin RAII layer over libsqlite3 for the history database.
//
// Every statement is prepared and its values are bound as parameters; nothing
// read from outside is ever pasted into SQL text. Errors are the database's own
// message (sqlite3_errmsg) as text, which the history operations hand on to
// their callers unchanged.
//
// Thread safety: a `Connection` and its `Statement`s belong to one thread at a
// time; the history opens a fresh connection for every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vumo::history::db {

template <class T>
using Result = std::expected<T, std::string>;

// The text of the error a single-row query gives when it finds no row.
inline constexpr std::string_view kNoRowsError = "Query returned no rows";

class Statement;

// How long a statement waits for a lock another connection holds before it
// fails with the database's busy error.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

class Connection {
 public:
  // Opens `path` read-write, creating the file when absent, with extended
  // result codes and the busy timeout. A statement that meets a lock tries
  // again every millisecond within the timeout, so that it takes the first
  // moment the holder lets go.
  static Result<Connection> open(const std::filesystem::path& path,
                                 std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);
  // Opens an existing file for reading only.
  static Result<Connection> open_read_only(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // Prepares `sql` (one statement, no parameters) and steps it to its end.
  Result<void> execute(std::string_view sql);
  // Runs `body` in one transaction that takes the write lock before
  // anything is read (BEGIN IMMEDIATE waits for another writer through the
  // busy handler, where a read that turns into a write is refused at once):
  // commits when `body` succeeds, rolls back when it or the commit fails,
  // and returns that failure.
  Result<void> write_transaction(const std::function<Result<void>()>& body);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  sqlite3* raw() const { return db_; }

 private:
  struct BusyWait;
  Connection(sqlite3* db, std::unique_ptr<BusyWait> busy);
  sqlite3* db_ = nullptr;
  // Where the busy handler keeps its wait; it outlives `db_`'s use of it.
  std::unique_ptr<BusyWait> busy_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::optional<std::string>& value);
  Result<void> bind_null(int index);

  // Advances to the next row: true when a row is ready, false at the end.
  Result<bool> step();
  // Steps until the statement is done (for statements that return no rows).
  Result<void> run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // Typed reads of the current row by column name. A value of another
  // storage class than the one asked for is an error, as is an unknown name.
  Result<std::int64_t> get_int64(std::string_view column) const;
  Result<std::int32_t> get_int32(std::string_view column) const;
  Result<bool> get_bool(std::string_view column) const;
  Result<std::string> get_text(std::string_view column) const;
  Result<std::optional<std::string>> get_optional_text(std::string_view column) const;

  // Reads of the first column, for single-value queries such as PRAGMAs.
  Result<std::int64_t> first_int64() const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<int> column_index(std::string_view column) const;
  Result<void> check_type(int index, int expected) const;
  std::string error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Whether the file at `path` is a database SQLite refuses as damaged: not a
// database at all, one cut short (ending inside a page, or before the pages
// it counts, unless a WAL file beside it may hold those), or one whose
// pages fail the quick integrity check. False for a file that reads, and
// for one that cannot be looked at for another reason (missing, locked by
// another process, no permission): only damage counts.
bool is_damaged_database(const std::filesystem::path& path);
// The same check, with the reason for the log: SQLite's own message, "the
// file is cut short" or "its pages failed the integrity check"; none when
// the file is not damaged.
std::optional<std::string> database_damage(const std::filesystem::path& path);

// Whether an operation's error text is SQLite's word for a damaged file
// ("database disk image is malformed", "file is not a database").
bool is_damage_error(std::string_view error);

}  // namespace vumo::history::db
