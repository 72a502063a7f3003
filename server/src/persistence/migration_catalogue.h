// The 65 entries of the migration list and the data-conversion steps that
// some of them run. Internal to the persistence module: the runner is the
// only caller.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

// What one run carries from a version to its end: the clamp of version 57,
// reported only after the commit.
struct MigrationRunState {
  bool max_sessions_clamped = false;
  std::uint64_t previous_max_sessions = 0;
};

using MigrationApply = PersistenceResult<void> (*)(Connection&, MigrationRunState&);

struct MigrationEntry {
  std::int64_t version;
  std::string_view name;
  MigrationApply apply;  // never null; versions without steps do nothing
};

std::span<const MigrationEntry> migration_catalogue();

// Runs one statement of the catalogue (Storage on failure).
PersistenceResult<void> run_statement(Connection& connection, std::string_view sql);

// Conversions of the stored runtime settings document and of the points
// section (versions 3, 7, 56, 57 and 60). A missing section is no error.
PersistenceResult<void> upgrade_runtime_document_v3(Connection& connection);
PersistenceResult<void> upgrade_runtime_document_v7(Connection& connection);
PersistenceResult<void> drop_retired_runtime_keys_v56(Connection& connection);
PersistenceResult<void> clamp_max_sessions_v57(Connection& connection, MigrationRunState& state);
PersistenceResult<void> ensure_point_negative_limit_v60(Connection& connection);

}  // namespace brellix::persistence
