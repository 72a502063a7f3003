#include "persistence/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>

#include "support/brief_retry.h"
#include "support/unicode.h"

namespace brellix::persistence {

std::string_view describe_result_code(int code) { return sqlite3_errstr(code); }

std::string SqliteError::description() const {
  switch (kind) {
    case SqliteErrorKind::Sqlite:
      return message.empty() ? std::string(describe_result_code(code)) : message;
    case SqliteErrorKind::NoRow:
      return "query returned no rows";
    case SqliteErrorKind::ParameterCount:
      return "wrong number of statement parameters";
    case SqliteErrorKind::ColumnType:
      return "column value has an unexpected storage class";
    case SqliteErrorKind::ColumnRange:
      return "column value is out of range";
    case SqliteErrorKind::ColumnIndex:
      return "column index is out of range";
    case SqliteErrorKind::InvalidUtf8:
      return "text is not valid UTF-8";
    case SqliteErrorKind::InvalidPath:
      return "database path cannot be handed to SQLite";
  }
  return "unknown SQLite layer error";
}

// ---------------------------------------------------------------- Connection

namespace {

// The library's own mutex routines, saved before the retrying entry below
// takes the place of theirs; written once, before any connection opens.
sqlite3_mutex_methods library_mutex_methods{};

// Every read transaction of every pooled connection takes the mutex of the
// database's shared-memory index twice, and holds it across a lock system
// call: with every worker reading, a thread often finds it held for a few
// microseconds. Retrying that long costs less than sleeping on it and being
// woken, and spares the holder's release a wake-up system call.
void enter_retrying_briefly(sqlite3_mutex* mutex) {
  support::take_retrying_briefly([mutex] { return library_mutex_methods.xMutexTry(mutex) == SQLITE_OK; },
                                 [mutex] { library_mutex_methods.xMutexEnter(mutex); });
}

// The library's mutex routines are known only once it has started: it is
// started and stopped again (nothing is open yet) to read them, and its
// entry routine is replaced by the retrying one above; the library starts
// again with the first connection. When any step is refused, its own
// routines stay.
void install_retrying_mutex_entry() {
  if (sqlite3_initialize() != SQLITE_OK || sqlite3_shutdown() != SQLITE_OK) return;
  sqlite3_mutex_methods methods{};
  if (sqlite3_config(SQLITE_CONFIG_GETMUTEX, &methods) != SQLITE_OK) return;
  if (methods.xMutexTry == nullptr || methods.xMutexEnter == nullptr || methods.xMutexAlloc == nullptr) return;
  library_mutex_methods = methods;
  methods.xMutexEnter = &enter_retrying_briefly;
  (void)sqlite3_config(SQLITE_CONFIG_MUTEX, &methods);
}

// SQLite's memory statistics take one process-wide mutex around every
// allocation, which every connection on every thread then contends for;
// nothing here reads those statistics. Both settings only take before the
// library's first use; later they are refused and the defaults stay.
void configure_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refused once the library has started (a test may open its own
    // connection first): then its defaults stay, and it is not stopped
    // under connections it may still have open.
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) return;
    install_retrying_mutex_entry();
  });
}

}  // namespace

SqliteResult<Connection> Connection::open(std::string_view path, int flags) {
  configure_library_once();
  if (path.find('\0') != std::string_view::npos || !support::is_valid_utf8(path)) {
    return std::unexpected(SqliteError{SqliteErrorKind::InvalidPath, 0, {}});
  }
  std::string owned(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(owned.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError error{SqliteErrorKind::Sqlite, rc, {}};
    if (db != nullptr) {
      error.code = sqlite3_extended_errcode(db);
      error.message = sqlite3_errmsg(db);
      sqlite3_close_v2(db);
    }
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) {
    // close_v2 defers the close until every statement is finalized, so a
    // statement that outlives its connection object cannot crash.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

SqliteError Connection::last_error(int code) const {
  SqliteError error{SqliteErrorKind::Sqlite, code, {}};
  if (db_ != nullptr) {
    const int extended = sqlite3_extended_errcode(db_);
    if ((extended & 0xff) == (code & 0xff)) error.code = extended;
    const char* message = sqlite3_errmsg(db_);
    if (message != nullptr && std::string_view(message) != describe_result_code(error.code)) {
      error.message = message;
    }
  }
  return error;
}

namespace {

// The microseconds waited before the `retry`th retry (0-based) of the busy
// handler, and the wait before it: 50, 100, 200, 400 and 800 µs, then 1 ms.
// SQLite's own timeout handler waits 1, 2, 5, 10, ... up to 100 ms between
// tries, so a lock released just after a try was found only tens of
// milliseconds later; with several writers queued, the last one waited
// longer than any of them held the lock.
constexpr std::int64_t kBusyRamp[] = {50, 100, 200, 400, 800};
constexpr std::int64_t kBusyStep = 1000;
constexpr std::int64_t kBusyRampTotal = 50 + 100 + 200 + 400 + 800;

std::int64_t busy_waited_before(int retry) {
  std::int64_t waited = 0;
  for (int i = 0; i < retry && i < 5; ++i) waited += kBusyRamp[i];
  return retry <= 5 ? waited : kBusyRampTotal + (retry - 5) * kBusyStep;
}

// SQLite's busy handler: the limit in milliseconds travels as the context
// pointer's value, so a moved connection keeps it.
int retry_while_busy(void* limit, int retry) {
  const auto limit_micros = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(limit)) * 1000;
  if (busy_waited_before(retry) >= limit_micros) return 0;
  const std::int64_t wait = retry < 5 ? kBusyRamp[retry] : kBusyStep;
  std::this_thread::sleep_for(std::chrono::microseconds(wait));
  return 1;
}

}  // namespace

SqliteResult<void> Connection::set_busy_timeout(int milliseconds) {
  const int rc = milliseconds > 0
                     ? sqlite3_busy_handler(db_, retry_while_busy,
                                            reinterpret_cast<void*>(static_cast<std::intptr_t>(milliseconds)))
                     : sqlite3_busy_handler(db_, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqliteResult<void> Connection::execute_batch(std::string_view sql) {
  std::string owned(sql);
  const int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqliteResult<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SqliteError{SqliteErrorKind::Sqlite, SQLITE_TOOBIG, {}});
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (stmt == nullptr) {
    // Only white space or comments: not a statement.
    return std::unexpected(SqliteError{SqliteErrorKind::Sqlite, SQLITE_MISUSE, "empty statement"});
  }
  Statement statement(stmt, db_);
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  for (char c : rest) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') {
      return std::unexpected(
          SqliteError{SqliteErrorKind::Sqlite, SQLITE_MISUSE, "more than one statement"});
    }
  }
  return statement;
}

SqliteResult<std::int64_t> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto ok = statement->expect_parameters(0); !ok) return std::unexpected(std::move(ok.error()));
  return statement->run();
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ----------------------------------------------------------------- Statement

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

SqliteResult<void> Statement::expect_parameters(int n) const {
  if (parameter_count() != n) {
    return std::unexpected(SqliteError{SqliteErrorKind::ParameterCount, 0, {}});
  }
  return {};
}

SqliteResult<void> Statement::check_bind(int code) const {
  if (code == SQLITE_OK) return {};
  if (code == SQLITE_RANGE) return std::unexpected(SqliteError{SqliteErrorKind::ParameterCount, 0, {}});
  return std::unexpected(SqliteError{SqliteErrorKind::Sqlite, code, sqlite3_errmsg(db_)});
}

SqliteResult<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqliteResult<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

SqliteResult<void> Statement::bind_text(int index, std::string_view value) {
  // SQLite binds a null data pointer as NULL; an empty view (which may carry
  // one) must still bind as the empty text.
  static constexpr char kEmpty = 0;
  const char* data = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqliteResult<void> Statement::bind_text_in_place(int index, std::string_view value) {
  static constexpr char kEmpty = 0;
  const char* data = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

SqliteResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob still binds as a blob, never as NULL.
  static constexpr std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

SqliteResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

SqliteResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError error{SqliteErrorKind::Sqlite, rc, {}};
  const int extended = sqlite3_extended_errcode(db_);
  if ((extended & 0xff) == (rc & 0xff)) error.code = extended;
  const char* message = sqlite3_errmsg(db_);
  if (message != nullptr && std::string_view(message) != describe_result_code(error.code)) {
    error.message = message;
  }
  return std::unexpected(std::move(error));
}

SqliteResult<std::int64_t> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::busy() const { return stmt_ != nullptr && sqlite3_stmt_busy(stmt_) != 0; }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int index) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, index));
}

SqliteResult<void> Statement::check_column(int index, ColumnType wanted) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(SqliteError{SqliteErrorKind::ColumnIndex, 0, {}});
  }
  if (column_type(index) != wanted) {
    return std::unexpected(SqliteError{SqliteErrorKind::ColumnType, 0, {}});
  }
  return {};
}

SqliteResult<std::int64_t> Statement::column_int64(int index) const {
  if (auto ok = check_column(index, ColumnType::Integer); !ok) return std::unexpected(ok.error());
  return sqlite3_column_int64(stmt_, index);
}

SqliteResult<double> Statement::column_real(int index) const {
  if (index >= 0 && index < column_count() && column_type(index) == ColumnType::Integer) {
    return static_cast<double>(sqlite3_column_int64(stmt_, index));
  }
  if (auto ok = check_column(index, ColumnType::Real); !ok) return std::unexpected(ok.error());
  return sqlite3_column_double(stmt_, index);
}

SqliteResult<bool> Statement::column_truth(int index) const {
  auto value = column_int64(index);
  if (!value) return std::unexpected(value.error());
  return *value != 0;
}

SqliteResult<std::string> Statement::column_text(int index) const {
  if (auto ok = check_column(index, ColumnType::Text); !ok) return std::unexpected(ok.error());
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  std::string text = data == nullptr ? std::string() : std::string(data, size);
  if (!support::is_valid_utf8(text)) {
    return std::unexpected(SqliteError{SqliteErrorKind::InvalidUtf8, 0, {}});
  }
  return text;
}

SqliteResult<std::vector<std::uint8_t>> Statement::column_blob(int index) const {
  if (auto ok = check_column(index, ColumnType::Blob); !ok) return std::unexpected(ok.error());
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  if (data == nullptr) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(data, data + size);
}

namespace {

template <typename T, typename Read>
SqliteResult<std::optional<T>> read_optional(const Statement& statement, int index, Read read) {
  if (index < 0 || index >= statement.column_count()) {
    return std::unexpected(SqliteError{SqliteErrorKind::ColumnIndex, 0, {}});
  }
  if (statement.column_type(index) == ColumnType::Null) return std::optional<T>{};
  auto value = read();
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace

SqliteResult<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  return read_optional<std::int64_t>(*this, index, [&] { return column_int64(index); });
}

SqliteResult<std::optional<double>> Statement::column_optional_real(int index) const {
  return read_optional<double>(*this, index, [&] { return column_real(index); });
}

SqliteResult<std::optional<std::string>> Statement::column_optional_text(int index) const {
  return read_optional<std::string>(*this, index, [&] { return column_text(index); });
}

SqliteResult<std::optional<std::vector<std::uint8_t>>> Statement::column_optional_blob(
    int index) const {
  return read_optional<std::vector<std::uint8_t>>(*this, index, [&] { return column_blob(index); });
}

// ------------------------------------------------------------------- helpers

namespace {

// Prepares `sql` (no parameters) and steps to its first row; NoRow when
// there is none.
SqliteResult<Statement> first_row(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto ok = statement->expect_parameters(0); !ok) return std::unexpected(std::move(ok.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(SqliteError{SqliteErrorKind::NoRow, 0, {}});
  return statement;
}

}  // namespace

SqliteResult<std::int64_t> query_int64(Connection& connection, std::string_view sql) {
  auto statement = first_row(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->column_int64(0);
}

SqliteResult<std::optional<std::string>> query_optional_text(Connection& connection,
                                                             std::string_view sql) {
  auto statement = first_row(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->column_optional_text(0);
}

}  // namespace brellix::persistence
