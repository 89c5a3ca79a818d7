#include "managers/history/sqlite_db.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace vumo::history::db {
namespace {

std::string message_of(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// How a connection waits for a lock another connection holds: it tries
// again every millisecond until the busy timeout has passed since its first
// try. SQLite's own timed wait sleeps ever longer between tries (up to a
// tenth of a second), and so keeps missing the short gaps that a writer
// working in short transactions (retention) leaves between them.
struct Connection::BusyWait {
  static constexpr std::chrono::milliseconds kRetry{1};
  std::chrono::milliseconds timeout;
  std::chrono::steady_clock::time_point since{};

  static int wait(void* self, int tries) {
    auto& w = *static_cast<BusyWait*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) w.since = now;
    const auto left = w.since + w.timeout - now;
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetry, left));
    return 1;
  }
};

Connection::Connection(sqlite3* db, std::unique_ptr<BusyWait> busy) : db_(db), busy_(std::move(busy)) {}

Result<Connection> Connection::open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string message = message_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  auto busy = std::make_unique<BusyWait>(BusyWait{std::max(busy_timeout, std::chrono::milliseconds::zero())});
  sqlite3_busy_handler(db, &BusyWait::wait, busy.get());
  return Connection(db, std::move(busy));
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = message_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db, nullptr);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_(std::move(other.busy_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(message_of(db_, rc));
  }
  return Statement(db_, stmt);
}

Result<void> Connection::execute(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

Result<void> Connection::write_transaction(const std::function<Result<void>()>& body) {
  if (auto begun = execute("BEGIN IMMEDIATE"); !begun) return begun;
  auto done = body();
  if (done) done = execute("COMMIT");
  if (!done) (void)execute("ROLLBACK");
  return done;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

std::string Statement::error() const { return sqlite3_errmsg(db_); }

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT: the text is copied, so the caller's buffer may go away.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  return bind(index, std::string_view(*value));
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<int> Statement::column_index(std::string_view column) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name != nullptr && column == name) return i;
  }
  return std::unexpected(fmt::format("Invalid column name: {}", column));
}

Result<void> Statement::check_type(int index, int expected) const {
  const int actual = sqlite3_column_type(stmt_, index);
  if (actual == expected) return {};
  return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}",
                                     type_name(actual), index,
                                     sqlite3_column_name(stmt_, index)));
}

Result<std::int64_t> Statement::get_int64(std::string_view column) const {
  auto index = column_index(column);
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto ok = check_type(*index, SQLITE_INTEGER); !ok) return std::unexpected(ok.error());
  return sqlite3_column_int64(stmt_, *index);
}

Result<std::int32_t> Statement::get_int32(std::string_view column) const {
  auto value = get_int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(fmt::format("Integral value out of range at column {}: {}", column, *value));
  return static_cast<std::int32_t>(*value);
}

Result<bool> Statement::get_bool(std::string_view column) const {
  auto value = get_int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

Result<std::string> Statement::get_text(std::string_view column) const {
  auto index = column_index(column);
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto ok = check_type(*index, SQLITE_TEXT); !ok) return std::unexpected(ok.error());
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *index));
  const int size = sqlite3_column_bytes(stmt_, *index);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::get_optional_text(std::string_view column) const {
  auto index = column_index(column);
  if (!index) return std::unexpected(std::move(index.error()));
  if (sqlite3_column_type(stmt_, *index) == SQLITE_NULL) return std::optional<std::string>();
  auto text = get_text(column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Statement::first_int64() const {
  if (sqlite3_column_count(stmt_) < 1) return std::unexpected(std::string("Invalid column index: 0"));
  if (auto ok = check_type(0, SQLITE_INTEGER); !ok) return std::unexpected(ok.error());
  return sqlite3_column_int64(stmt_, 0);
}

bool is_damage_error(std::string_view error) {
  // The messages SQLite gives its two damage codes; a damaged schema is
  // reported as "malformed database schema (...)".
  return error.find(sqlite3_errstr(SQLITE_CORRUPT)) != std::string_view::npos ||
         error.find(sqlite3_errstr(SQLITE_NOTADB)) != std::string_view::npos ||
         error.starts_with("malformed database schema");
}

namespace {

// A single integer a pragma answers, or nothing when it does not answer.
std::optional<std::int64_t> pragma_value(sqlite3* db, const char* pragma) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::int64_t> value;
  if (sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

// Whether the database keeps its newest pages in a WAL file beside it (a
// program switched it to WAL mode): the page count then includes pages that
// the main file need not hold yet.
bool pages_in_wal(sqlite3* db, const std::filesystem::path& path) {
  sqlite3_stmt* stmt = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    wal = mode != nullptr && std::string_view(mode) == "wal";
  }
  sqlite3_finalize(stmt);
  if (!wal) return false;
  std::error_code error;
  const auto wal_size = std::filesystem::file_size(path.string() + "-wal", error);
  return !error && wal_size > 0;
}

// Whether the file is shorter than the pages the database counts, or ends
// inside a page. SQLite reads what is missing as zeros without a word, so a
// file cut short by a few bytes passes the integrity check with the end of
// its last rows silently lost. Pages are written whole in either journal
// mode; only the count is left out while a WAL file may hold some of them.
bool cut_short(sqlite3* db, const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return false;
  const auto page_size = pragma_value(db, "PRAGMA page_size");
  const auto page_count = pragma_value(db, "PRAGMA page_count");
  if (!page_size || !page_count || *page_size <= 0) return false;
  const auto whole = static_cast<std::uintmax_t>(*page_size);
  if (size % whole != 0) return true;
  return !pages_in_wal(db, path) && size < static_cast<std::uintmax_t>(*page_count) * whole;
}

}  // namespace

std::optional<std::string> database_damage(const std::filesystem::path& path) {
  const auto damage = [](int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
  };
  // Opened for writing where the file allows it, so that a journal a
  // broken-off transaction left beside the file is played back before the
  // file is judged (a read-only connection cannot, and reads nothing).
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::optional<std::string> why;
  if (rc != SQLITE_OK) {
    if (damage(rc)) why = message_of(db, rc);
  } else {
    sqlite3_extended_result_codes(db, 1);
    if (cut_short(db, path)) {
      sqlite3_close_v2(db);
      return "the file is cut short";
    }
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      if (damage(rc)) why = message_of(db, rc);
    } else {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (answer == nullptr || std::string_view(answer) != "ok") why = "its pages failed the integrity check";
      } else if (damage(rc)) {
        why = message_of(db, rc);
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return why;
}

bool is_damaged_database(const std::filesystem::path& path) { return database_damage(path).has_value(); }

}  // namespace vumo::history::db
