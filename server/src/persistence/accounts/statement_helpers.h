// Statement helpers shared by the account stores: prepare and bind in one
// call, run for a change count, step to a required first row, and the
// change-count checks. Internal to persistence/accounts.
// Runs on the caller's connection; keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::persistence::detail {

struct Null {};
inline constexpr Null kNull{};

inline SqliteResult<void> bind_value(Statement& s, int index, std::int64_t value) { return s.bind(index, value); }
inline SqliteResult<void> bind_value(Statement& s, int index, double value) { return s.bind(index, value); }
inline SqliteResult<void> bind_value(Statement& s, int index, std::string_view value) {
  return s.bind_text(index, value);
}
inline SqliteResult<void> bind_value(Statement& s, int index, const std::string& value) {
  return s.bind_text(index, value);
}
inline SqliteResult<void> bind_value(Statement& s, int index, const char* value) { return s.bind_text(index, value); }
inline SqliteResult<void> bind_value(Statement& s, int index, std::span<const std::uint8_t> value) {
  return s.bind_blob(index, value);
}
inline SqliteResult<void> bind_value(Statement& s, int index, const std::vector<std::uint8_t>& value) {
  return s.bind_blob(index, value);
}
inline SqliteResult<void> bind_value(Statement& s, int index, Null) { return s.bind_null(index); }
template <typename T>
SqliteResult<void> bind_value(Statement& s, int index, const std::optional<T>& value) {
  if (!value) return s.bind_null(index);
  return bind_value(s, index, *value);
}
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, std::int64_t> &&
         !std::is_same_v<T, bool>) SqliteResult<void> bind_value(Statement& s, int index, T value) {
  return s.bind(index, static_cast<std::int64_t>(value));
}
inline SqliteResult<void> bind_value(Statement& s, int index, bool value) {
  return s.bind(index, static_cast<std::int64_t>(value ? 1 : 0));
}

// Prepares `sql` and binds the arguments to ?1, ?2, ...
template <typename... Args>
PersistenceResult<Statement> prepare_bound(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  int index = 0;
  SqliteResult<void> bound;
  ((bound ? (bound = bind_value(*statement, ++index, args)) : bound), ...);
  if (!bound) return std::unexpected(PersistenceError::from(std::move(bound.error())));
  return std::move(*statement);
}

// Runs a statement to its end; the rows it changed.
template <typename... Args>
PersistenceResult<std::int64_t> run_statement(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = prepare_bound(connection, sql, args...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return lift(statement->run());
}

// A run of statements where the first failure stops the rest:
//   StatementRun run(connection);
//   run("INSERT ...", a, b);
//   run("UPDATE ...", c);
//   if (!run.ok()) return std::unexpected(run.error());
class StatementRun {
 public:
  explicit StatementRun(Connection& connection) : connection_(connection) {}
  template <typename... Args>
  StatementRun& operator()(std::string_view sql, const Args&... args) {
    if (!result_) return *this;
    auto changed = run_statement(connection_, sql, args...);
    if (!changed) result_ = std::unexpected(std::move(changed.error()));
    return *this;
  }
  bool ok() const { return result_.has_value(); }
  const PersistenceError& error() const { return result_.error(); }
  PersistenceResult<void> result() const { return result_; }

 private:
  Connection& connection_;
  PersistenceResult<void> result_;
};

// Steps to the first row; no row is Storage holding NoRow.
inline PersistenceResult<void> step_first_row(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (!*row) return std::unexpected(PersistenceError::from(SqliteError{SqliteErrorKind::NoRow, 0, {}}));
  return {};
}

// Steps once: true when a row is ready.
inline PersistenceResult<bool> step_row(Statement& statement) { return lift(statement.step()); }

// The first row's first integer column, or nullopt when there is no row.
template <typename... Args>
PersistenceResult<std::optional<std::int64_t>> optional_int(Connection& connection, std::string_view sql,
                                                            const Args&... args) {
  auto statement = prepare_bound(connection, sql, args...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto value = lift(statement->column_int64(0));
  if (!value) return std::unexpected(std::move(value.error()));
  return *value;
}

inline std::unexpected<PersistenceError> fail(PersistenceErrorKind kind) {
  return std::unexpected(PersistenceError::of(kind));
}

// A change count that must be exactly one; otherwise `kind`.
inline PersistenceResult<void> expect_one_change(PersistenceResult<std::int64_t> changed, PersistenceErrorKind kind) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return fail(kind);
  return {};
}

// Lifts a column read.
template <typename T>
PersistenceResult<T> column(SqliteResult<T> value) {
  return lift(std::move(value));
}

}  // namespace brellix::persistence::detail
