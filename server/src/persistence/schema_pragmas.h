// Reading the shape of a database through SQLite's schema pragmas: the
// records of table_info, index_list, index_info and foreign_key_list, the
// migration history rows, and the checks the migrations and structure checks
// build on. Reads only; runs on the caller's connection and transaction.
// Table and index names are constants of the program, never outside input:
// they are placed between single quotes without escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::persistence {

struct TableColumnInfo {
  std::string name;
  std::string type;
  std::int64_t notnull = 0;
  std::int64_t pk = 0;
  bool operator==(const TableColumnInfo&) const = default;
};

struct IndexListEntry {
  std::string name;
  std::int64_t unique = 0;
  std::string origin;
  std::int64_t partial = 0;
  bool operator==(const IndexListEntry&) const = default;
};

struct IndexColumnInfo {
  std::int64_t seqno = 0;
  std::string name;
  bool operator==(const IndexColumnInfo&) const = default;
};

struct ForeignKeyInfo {
  std::string table;
  std::string from;
  std::string to;
  std::string on_update;
  std::string on_delete;
  bool operator==(const ForeignKeyInfo&) const = default;
};

struct MigrationHistoryRow {
  std::int64_t version = 0;
  std::string checksum;
  bool operator==(const MigrationHistoryRow&) const = default;
};

// Listing readers: every row of a statement without parameters, in row
// order; the first failure discards the rest (Storage). A table that does
// not exist lists as empty.
PersistenceResult<std::vector<TableColumnInfo>> read_table_columns(Connection& connection,
                                                                   std::string_view sql);
PersistenceResult<std::vector<IndexListEntry>> read_index_list(Connection& connection,
                                                               std::string_view sql);
PersistenceResult<std::vector<IndexColumnInfo>> read_index_column_list(Connection& connection,
                                                                       std::string_view sql);
PersistenceResult<std::vector<ForeignKeyInfo>> read_foreign_keys(Connection& connection,
                                                                 std::string_view sql);
PersistenceResult<std::vector<MigrationHistoryRow>> read_migration_history(Connection& connection);
PersistenceResult<std::vector<std::string>> read_column_names(Connection& connection,
                                                              std::string_view table);

PersistenceResult<bool> column_exists(Connection& connection, std::string_view table,
                                      std::string_view column);
// InvalidSchema when the table is missing or lacks one of the columns.
PersistenceResult<void> require_columns(Connection& connection, std::string_view table,
                                        const std::vector<std::string_view>& columns);
// The declared type (same length, ASCII case ignored), the not-null flag and
// the default expression text (byte for byte, or absent on both sides).
PersistenceResult<void> require_column_definition(Connection& connection, std::string_view table,
                                                  std::string_view column,
                                                  std::string_view expected_type,
                                                  std::int64_t expected_notnull,
                                                  std::optional<std::string_view> expected_default);
PersistenceResult<std::vector<IndexColumnInfo>> read_index_columns(Connection& connection,
                                                                   std::string_view index);

}  // namespace brellix::persistence
