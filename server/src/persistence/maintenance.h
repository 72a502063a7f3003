// Small operations other subsystems call through the MainDatabase handle,
// each on a connection of its own: the WAL checkpoint, the admin read
// revisions and the linked-server host check. Blocking; call them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

struct CheckpointResult {
  bool busy = false;
  std::int64_t log = 0;
  std::int64_t checkpointed = 0;
};

// "PRAGMA wal_checkpoint(TRUNCATE)"; a busy checkpoint is a result.
PersistenceResult<CheckpointResult> run_wal_checkpoint(const MainDatabase& database);

// The checkpoint before an exit, restart or reboot (stage "exit", "restart",
// "reboot"): never fails; a failure or a busy result is logged as
// BRELLIX_MAIN_CHECKPOINT_DEGRADED.
void checkpoint_main_database(const MainDatabase& database, std::string_view stage);

struct AdminReadRevisions {
  std::int64_t users = 0;
  std::int64_t bans = 0;
};
PersistenceResult<AdminReadRevisions> read_admin_read_revisions(const MainDatabase& database);

// The revision of one scope ("users", "bans", "linked_servers") on the
// caller's connection; a missing scope is the no-row Storage error.
PersistenceResult<std::int64_t> read_admin_read_revision(Connection& connection, std::string_view scope);

// The linked-server host lookup (ASCII case ignored), on the caller's
// connection so that it shares the caller's write: Free when no linked server
// has the host name, Taken when one has, Storage when the query fails.
enum class LinkedServerHostCheck : std::uint8_t { Free, Taken };
PersistenceResult<LinkedServerHostCheck> ensure_not_linked_server(Connection& connection, std::string_view hostname);

}  // namespace brellix::persistence
