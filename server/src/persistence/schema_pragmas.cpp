#include "persistence/schema_pragmas.h"

#include <cctype>

namespace brellix::persistence {

namespace {

// Steps every row of a parameterless statement through `map`.
template <typename Record, typename Map>
PersistenceResult<std::vector<Record>> read_listing(Connection& connection, std::string_view sql,
                                                    Map map) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->expect_parameters(0); !ok) {
    return std::unexpected(PersistenceError::from(std::move(ok.error())));
  }
  std::vector<Record> records;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
    if (!*row) break;
    auto record = map(*statement);
    if (!record) return std::unexpected(PersistenceError::from(std::move(record.error())));
    records.push_back(std::move(*record));
  }
  return records;
}

std::string table_info_sql(std::string_view table) {
  return "PRAGMA table_info('" + std::string(table) + "')";
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

PersistenceResult<std::vector<TableColumnInfo>> read_table_columns(Connection& connection,
                                                                   std::string_view sql) {
  return read_listing<TableColumnInfo>(connection, sql, [](const Statement& s) -> SqliteResult<TableColumnInfo> {
    TableColumnInfo info;
    auto name = s.column_text(1);
    if (!name) return std::unexpected(name.error());
    auto type = s.column_text(2);
    if (!type) return std::unexpected(type.error());
    auto notnull = s.column_int64(3);
    if (!notnull) return std::unexpected(notnull.error());
    auto pk = s.column_int64(5);
    if (!pk) return std::unexpected(pk.error());
    info.name = std::move(*name);
    info.type = std::move(*type);
    info.notnull = *notnull;
    info.pk = *pk;
    return info;
  });
}

PersistenceResult<std::vector<IndexListEntry>> read_index_list(Connection& connection,
                                                               std::string_view sql) {
  return read_listing<IndexListEntry>(connection, sql, [](const Statement& s) -> SqliteResult<IndexListEntry> {
    IndexListEntry entry;
    auto name = s.column_text(1);
    if (!name) return std::unexpected(name.error());
    auto unique = s.column_int64(2);
    if (!unique) return std::unexpected(unique.error());
    auto origin = s.column_text(3);
    if (!origin) return std::unexpected(origin.error());
    auto partial = s.column_int64(4);
    if (!partial) return std::unexpected(partial.error());
    entry.name = std::move(*name);
    entry.unique = *unique;
    entry.origin = std::move(*origin);
    entry.partial = *partial;
    return entry;
  });
}

PersistenceResult<std::vector<IndexColumnInfo>> read_index_column_list(Connection& connection,
                                                                       std::string_view sql) {
  return read_listing<IndexColumnInfo>(connection, sql, [](const Statement& s) -> SqliteResult<IndexColumnInfo> {
    auto seqno = s.column_int64(0);
    if (!seqno) return std::unexpected(seqno.error());
    auto name = s.column_text(2);
    if (!name) return std::unexpected(name.error());
    return IndexColumnInfo{*seqno, std::move(*name)};
  });
}

PersistenceResult<std::vector<ForeignKeyInfo>> read_foreign_keys(Connection& connection,
                                                                 std::string_view sql) {
  return read_listing<ForeignKeyInfo>(connection, sql, [](const Statement& s) -> SqliteResult<ForeignKeyInfo> {
    ForeignKeyInfo info;
    std::string* fields[] = {&info.table, &info.from, &info.to, &info.on_update, &info.on_delete};
    for (int i = 0; i < 5; ++i) {
      auto text = s.column_text(2 + i);
      if (!text) return std::unexpected(text.error());
      *fields[i] = std::move(*text);
    }
    return info;
  });
}

PersistenceResult<std::vector<MigrationHistoryRow>> read_migration_history(Connection& connection) {
  return read_listing<MigrationHistoryRow>(
      connection, "SELECT version, checksum FROM schema_migrations ORDER BY version",
      [](const Statement& s) -> SqliteResult<MigrationHistoryRow> {
        auto version = s.column_int64(0);
        if (!version) return std::unexpected(version.error());
        auto checksum = s.column_text(1);
        if (!checksum) return std::unexpected(checksum.error());
        return MigrationHistoryRow{*version, std::move(*checksum)};
      });
}

PersistenceResult<std::vector<std::string>> read_column_names(Connection& connection,
                                                              std::string_view table) {
  return read_listing<std::string>(connection, table_info_sql(table),
                                   [](const Statement& s) { return s.column_text(1); });
}

PersistenceResult<bool> column_exists(Connection& connection, std::string_view table,
                                      std::string_view column) {
  auto names = read_column_names(connection, table);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    if (name == column) return true;
  }
  return false;
}

PersistenceResult<void> require_columns(Connection& connection, std::string_view table,
                                        const std::vector<std::string_view>& columns) {
  auto names = read_column_names(connection, table);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
  for (auto column : columns) {
    bool found = false;
    for (const auto& name : *names) {
      if (name == column) {
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
  }
  return {};
}

PersistenceResult<void> require_column_definition(Connection& connection, std::string_view table,
                                                  std::string_view column,
                                                  std::string_view expected_type,
                                                  std::int64_t expected_notnull,
                                                  std::optional<std::string_view> expected_default) {
  auto statement = connection.prepare(table_info_sql(table));
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
    if (!*row) break;
    auto name = statement->column_text(1);
    if (!name) return std::unexpected(PersistenceError::from(std::move(name.error())));
    if (*name != column) continue;
    auto type = statement->column_text(2);
    if (!type) return std::unexpected(PersistenceError::from(std::move(type.error())));
    auto notnull = statement->column_int64(3);
    if (!notnull) return std::unexpected(PersistenceError::from(std::move(notnull.error())));
    auto default_value = statement->column_optional_text(4);
    if (!default_value) return std::unexpected(PersistenceError::from(std::move(default_value.error())));
    const bool defaults_match =
        default_value->has_value() == expected_default.has_value() &&
        (!expected_default.has_value() || **default_value == *expected_default);
    if (equals_ignoring_ascii_case(*type, expected_type) && *notnull == expected_notnull &&
        defaults_match) {
      return {};
    }
    return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
  }
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
}

PersistenceResult<std::vector<IndexColumnInfo>> read_index_columns(Connection& connection,
                                                                   std::string_view index) {
  return read_index_column_list(connection, "PRAGMA index_info('" + std::string(index) + "')");
}

}  // namespace brellix::persistence
