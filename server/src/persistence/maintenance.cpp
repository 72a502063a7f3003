#include "persistence/maintenance.h"

#include <string>

#include "support/event_line.h"

namespace brellix::persistence {

PersistenceResult<CheckpointResult> run_wal_checkpoint(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = connection->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (!*row) return std::unexpected(PersistenceError::from(SqliteError{SqliteErrorKind::NoRow, 0, {}}));
  auto busy = statement->column_int64(0);
  auto log = statement->column_int64(1);
  auto checkpointed = statement->column_int64(2);
  if (!busy) return std::unexpected(PersistenceError::from(std::move(busy.error())));
  if (!log) return std::unexpected(PersistenceError::from(std::move(log.error())));
  if (!checkpointed) return std::unexpected(PersistenceError::from(std::move(checkpointed.error())));
  return CheckpointResult{*busy != 0, *log, *checkpointed};
}

void checkpoint_main_database(const MainDatabase& database, std::string_view stage) {
  auto result = run_wal_checkpoint(database);
  if (!result) {
    support::write_event_line("BRELLIX_MAIN_CHECKPOINT_DEGRADED stage=" + std::string(stage) +
                              " error=" + persistence_error_detail(result.error()));
  } else if (result->busy) {
    support::write_event_line("BRELLIX_MAIN_CHECKPOINT_DEGRADED stage=" + std::string(stage) + " busy=1 log=" +
                              std::to_string(result->log) + " checkpointed=" + std::to_string(result->checkpointed));
  }
}

PersistenceResult<std::int64_t> read_admin_read_revision(Connection& connection, std::string_view scope) {
  auto statement = connection.prepare("SELECT revision FROM admin_read_revisions WHERE scope = ?1");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind_text(1, scope); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (!*row) return std::unexpected(PersistenceError::from(SqliteError{SqliteErrorKind::NoRow, 0, {}}));
  return lift(statement->column_int64(0));
}

PersistenceResult<AdminReadRevisions> read_admin_read_revisions(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto users = lift(query_int64(*connection, "SELECT revision FROM admin_read_revisions WHERE scope = 'users'"));
  if (!users) return std::unexpected(std::move(users.error()));
  auto bans = lift(query_int64(*connection, "SELECT revision FROM admin_read_revisions WHERE scope = 'bans'"));
  if (!bans) return std::unexpected(std::move(bans.error()));
  return AdminReadRevisions{*users, *bans};
}

PersistenceResult<LinkedServerHostCheck> ensure_not_linked_server(Connection& connection, std::string_view hostname) {
  auto statement = connection.prepare("SELECT 1 FROM linked_servers WHERE hostname = ?1 COLLATE NOCASE LIMIT 1");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind_text(1, hostname); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  return *row ? LinkedServerHostCheck::Taken : LinkedServerHostCheck::Free;
}

}  // namespace brellix::persistence
