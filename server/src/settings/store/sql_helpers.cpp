#include "settings/store/sql_helpers.h"

namespace brellix::settings {

persistence::PersistenceResult<persistence::Statement> prepare_bound(persistence::Connection& connection,
                                                                     std::string_view sql,
                                                                     std::initializer_list<SqlValue> values) {
  auto statement = persistence::lift(connection.prepare(sql));
  if (!statement) return statement;
  int index = 1;
  for (const auto& value : values) {
    persistence::SqliteResult<void> bound;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      bound = statement->bind(index, *number);
    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
      bound = statement->bind_text(index, *text);
    } else {
      bound = statement->bind_blob(index, std::get<std::span<const std::uint8_t>>(value));
    }
    if (!bound) return std::unexpected(persistence::PersistenceError::from(std::move(bound.error())));
    ++index;
  }
  return statement;
}

persistence::PersistenceResult<std::int64_t> execute_bound(persistence::Connection& connection,
                                                           std::string_view sql,
                                                           std::initializer_list<SqlValue> values) {
  auto statement = prepare_bound(connection, sql, values);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return persistence::lift(statement->run());
}

persistence::PersistenceResult<bool> step_row(persistence::Statement& statement) {
  return persistence::lift(statement.step());
}

}  // namespace brellix::settings
