// Statement helpers of the settings store: prepare and bind in one call,
// run for the changed-row count, and step to a first row. Failures are the
// main database's errors. Runs on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

#include "persistence/main_database.h"

namespace brellix::settings {

using SqlValue = std::variant<std::int64_t, std::string_view, std::span<const std::uint8_t>>;

persistence::PersistenceResult<persistence::Statement> prepare_bound(persistence::Connection& connection,
                                                                     std::string_view sql,
                                                                     std::initializer_list<SqlValue> values);

// Runs to the end; the connection's changed-row count.
persistence::PersistenceResult<std::int64_t> execute_bound(persistence::Connection& connection,
                                                           std::string_view sql,
                                                           std::initializer_list<SqlValue> values);

// Steps once: true when a row is ready.
persistence::PersistenceResult<bool> step_row(persistence::Statement& statement);

}  // namespace brellix::settings
