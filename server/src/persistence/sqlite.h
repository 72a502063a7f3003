// Thin RAII layer over the SQLite 3 C API: one connection, its prepared
// statements, strict column reads and the errors of this layer. Every store
// of the main database (and every other SQLite file of the server) goes
// through it; sqlite3.h stays out of this header.
// A Connection and its Statements belong to one thread at a time: they are
// opened without SQLite's internal mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brellix::persistence {

// What went wrong in the SQLite layer. `Sqlite` carries SQLite's extended
// result code and, when SQLite gave one, its message.
enum class SqliteErrorKind : std::uint8_t {
  Sqlite,
  NoRow,
  ParameterCount,
  ColumnType,
  ColumnRange,
  ColumnIndex,
  InvalidUtf8,
  InvalidPath,
};

struct SqliteError {
  SqliteErrorKind kind = SqliteErrorKind::Sqlite;
  int code = 0;         // extended result code; 0 unless kind is Sqlite
  std::string message;  // SQLite's message, empty when it gave none

  // SQLite's message, or the description of the condition, without the code.
  std::string description() const;
  // The primary result code (the low byte of the extended code).
  int primary_code() const { return code & 0xff; }
  bool is_constraint() const { return kind == SqliteErrorKind::Sqlite && primary_code() == 19; }
  bool is_busy() const { return kind == SqliteErrorKind::Sqlite && primary_code() == 5; }
};

// SQLite's own English description of a result code ("database is locked").
std::string_view describe_result_code(int code);

template <typename T>
using SqliteResult = std::expected<T, SqliteError>;

// Open flags, the values SQLite defines for them.
enum OpenFlag : int {
  kOpenReadOnly = 0x1,
  kOpenReadWrite = 0x2,
  kOpenCreate = 0x4,
  kOpenUri = 0x40,
  kOpenNoMutex = 0x8000,
};

// Storage classes as SQLite reports them.
enum class ColumnType : std::uint8_t { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

class Statement;

class Connection {
 public:
  // Opens `path` (UTF-8, or a "file:" URI when kOpenUri is given) with the
  // flags, extended result codes on. A path holding a NUL is InvalidPath.
  static SqliteResult<Connection> open(std::string_view path, int flags);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return db_ != nullptr; }
  void close();

  SqliteResult<void> set_busy_timeout(int milliseconds);

  // Runs one or more statements without parameters or result rows.
  SqliteResult<void> execute_batch(std::string_view sql);
  // Prepares exactly one statement; trailing text after it is refused.
  SqliteResult<Statement> prepare(std::string_view sql);

  // Prepares, binds nothing, steps to the end; returns the changed rows.
  SqliteResult<std::int64_t> execute(std::string_view sql);

  // False while SQLite is in autocommit mode.
  bool in_transaction() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // For the few SQLite interfaces this layer does not wrap (online backup,
  // application-defined functions). Stays owned by the connection.
  sqlite3* native_handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  SqliteError last_error(int code) const;

  sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
// Column reads are strict: a value of another storage class (NULL included)
// is ColumnType, text that is not valid UTF-8 is InvalidUtf8, a column past
// the result's columns is ColumnIndex.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int parameter_count() const;
  // Refuses with ParameterCount unless the statement declares exactly n.
  SqliteResult<void> expect_parameters(int n) const;

  SqliteResult<void> bind(int index, std::int64_t value);
  SqliteResult<void> bind(int index, double value);
  SqliteResult<void> bind_text(int index, std::string_view value);
  // Binds the text without a copy of its own: `value` must stay alive and
  // unchanged until the statement is reset (or bound again), which the
  // caller's own order of destruction guarantees.
  SqliteResult<void> bind_text_in_place(int index, std::string_view value);
  SqliteResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  SqliteResult<void> bind_null(int index);

  // true: a row is ready; false: the statement is done.
  SqliteResult<bool> step();
  // Steps to the end, ignoring rows; returns the connection's changed rows.
  SqliteResult<std::int64_t> run();
  void reset();
  // True while the statement has been stepped and neither finished nor reset:
  // it then holds a read of its connection's snapshot.
  bool busy() const;

  int column_count() const;
  ColumnType column_type(int index) const;

  SqliteResult<std::int64_t> column_int64(int index) const;
  // A real, or an integer converted to a real.
  SqliteResult<double> column_real(int index) const;
  // Any integer other than 0 is true.
  SqliteResult<bool> column_truth(int index) const;
  SqliteResult<std::string> column_text(int index) const;
  SqliteResult<std::vector<std::uint8_t>> column_blob(int index) const;

  SqliteResult<std::optional<std::int64_t>> column_optional_int64(int index) const;
  SqliteResult<std::optional<double>> column_optional_real(int index) const;
  SqliteResult<std::optional<std::string>> column_optional_text(int index) const;
  SqliteResult<std::optional<std::vector<std::uint8_t>>> column_optional_blob(int index) const;

  sqlite3_stmt* native_handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  SqliteResult<void> check_bind(int code) const;
  SqliteResult<void> check_column(int index, ColumnType wanted) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Value helpers for statements that read one value from their first row:
// no row is the NoRow condition.
SqliteResult<std::int64_t> query_int64(Connection& connection, std::string_view sql);
SqliteResult<std::optional<std::string>> query_optional_text(Connection& connection,
                                                             std::string_view sql);

}  // namespace brellix::persistence
