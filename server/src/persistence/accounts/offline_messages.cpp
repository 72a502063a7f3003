#include "persistence/accounts/offline_messages.h"

#include "persistence/accounts/ban_masks.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/statement_helpers.h"

namespace brellix::persistence {

namespace {

std::unexpected<OfflineMessageError> storage(const PersistenceError& error) {
  OfflineMessageError e;
  e.kind = OfflineMessageErrorKind::Storage;
  e.storage = error.storage;
  return std::unexpected(std::move(e));
}

// A lease of the service's verified connections: the unread check runs at
// every login.
OfflineMessageResult<PooledConnection> open(const OfflineMessageStore& store) {
  auto connection = lease_main_connection(*store.database);
  if (!connection) {
    OfflineMessageError e;
    e.kind = OfflineMessageErrorKind::Persistence;
    e.persistence = std::move(connection.error());
    return std::unexpected(std::move(e));
  }
  return std::move(*connection);
}

}  // namespace

OfflineMessageResult<bool> store_offline_message(const OfflineMessageStore& store, std::string_view recipient,
                                                 std::string_view sender, std::string_view stamp_date,
                                                 std::string_view stamp_time, std::string_view body,
                                                 std::int64_t held_limit) {
  auto lease = open(store);
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& connection = **lease;
  // The count and the insert share one write transaction: two writers for
  // the same recipient cannot both take its last place.
  auto transaction = Transaction::begin(connection, TransactionMode::Immediate);
  if (!transaction) return storage(transaction.error());
  const std::string key = lowercase_whole_text(recipient);
  auto counted = detail::prepare_bound(connection, kHeldMessageCountSql, key, held_limit);
  if (!counted) return storage(counted.error());
  auto row = detail::step_row(*counted);
  if (!row) return storage(row.error());
  auto held = lift(counted->column_int64(0));
  if (!held) return storage(held.error());
  *counted = Statement{};
  if (*held >= held_limit) return false;
  auto inserted = detail::run_statement(connection,
                                        "INSERT INTO msgserv_messages (recipient, unread, stamp_date, stamp_time, "
                                        "sender, body) VALUES (?1, 1, ?2, ?3, ?4, ?5)",
                                        key, stamp_date, stamp_time, sender, body);
  if (!inserted) return storage(inserted.error());
  if (auto ok = commit_transaction(*transaction); !ok) return storage(ok.error());
  return true;
}

OfflineMessageResult<std::vector<OfflineMessage>> list_offline_messages(const OfflineMessageStore& store,
                                                                        std::string_view recipient, bool unread_only) {
  auto lease = open(store);
  if (!lease) return std::unexpected(std::move(lease.error()));
  return list_offline_messages_on(*lease, recipient, unread_only);
}

// The lease's cached statement: this runs at every login.
const CachedStatement kListOfflineMessages{
    "SELECT id, unread, stamp_date, stamp_time, sender, body FROM msgserv_messages WHERE recipient = ?1 AND "
    "(?2 = 0 OR unread = 1) ORDER BY id DESC"};

OfflineMessageResult<std::vector<OfflineMessage>> list_offline_messages_on(PooledConnection& lease,
                                                                           std::string_view recipient,
                                                                           bool unread_only) {
  auto cached = detail::cached_bound(lease, kListOfflineMessages, lowercase_whole_text(recipient), unread_only);
  if (!cached) return storage(cached.error());
  Statement* statement = *cached;
  detail::ResetAtEnd reset_at_end{statement};
  std::vector<OfflineMessage> messages;
  for (;;) {
    auto row = detail::step_row(*statement);
    if (!row) return storage(row.error());
    if (!*row) break;
    auto message = read_offline_message_row(*statement, 0);
    if (!message) return storage(message.error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

PersistenceResult<OfflineMessage> read_offline_message_row(const Statement& statement, int first) {
  auto id = lift(statement.column_int64(first));
  auto unread = lift(statement.column_int64(first + 1));
  auto date = lift(statement.column_text(first + 2));
  auto time = lift(statement.column_text(first + 3));
  auto sender = lift(statement.column_text(first + 4));
  auto body = lift(statement.column_text(first + 5));
  for (const PersistenceError* error :
       {id ? nullptr : &id.error(), unread ? nullptr : &unread.error(), date ? nullptr : &date.error(),
        time ? nullptr : &time.error(), sender ? nullptr : &sender.error(), body ? nullptr : &body.error()}) {
    if (error) return std::unexpected(*error);
  }
  return OfflineMessage{*id, *unread != 0, std::move(*date), std::move(*time), std::move(*sender), std::move(*body)};
}

OfflineMessageResult<void> mark_offline_message_read(const OfflineMessageStore& store,
                                                     const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto lease = open(store);
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& connection = **lease;
  auto transaction = Transaction::begin(connection, TransactionMode::Deferred);
  if (!transaction) return storage(transaction.error());
  auto statement = connection.prepare("UPDATE msgserv_messages SET unread = 0 WHERE id = ?1");
  if (!statement) return storage(PersistenceError::from(std::move(statement.error())));
  for (std::int64_t id : ids) {
    statement->reset();
    if (auto bound = statement->bind(1, id); !bound) return storage(PersistenceError::from(bound.error()));
    if (auto ran = statement->run(); !ran) return storage(PersistenceError::from(ran.error()));
  }
  *statement = Statement{};
  if (auto ok = commit_transaction(*transaction); !ok) return storage(ok.error());
  return {};
}

OfflineMessageResult<bool> take_offline_message(const OfflineMessageStore& store, std::string_view recipient,
                                                std::string_view stamp_date, std::string_view stamp_time,
                                                std::string_view sender, std::string_view body) {
  auto lease = open(store);
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& connection = **lease;
  auto transaction = Transaction::begin(connection, TransactionMode::Deferred);
  if (!transaction) return storage(transaction.error());
  auto statement = detail::prepare_bound(connection,
                                         "SELECT id, sender FROM msgserv_messages                  WHERE recipient = "
                                         "?1 AND stamp_date = ?2 AND stamp_time = ?3 AND body = ?4                  "
                                         "ORDER BY id",
                                         lowercase_whole_text(recipient), stamp_date, stamp_time, body);
  if (!statement) return storage(statement.error());
  const std::string wanted = lowercase_whole_text(sender);
  std::optional<std::int64_t> picked;
  for (;;) {
    auto row = detail::step_row(*statement);
    if (!row) return storage(row.error());
    if (!*row) break;
    auto id = lift(statement->column_int64(0));
    auto stored = lift(statement->column_text(1));
    if (!id) return storage(id.error());
    if (!stored) return storage(stored.error());
    if (lowercase_whole_text(*stored) == wanted) {
      picked = *id;
      break;
    }
  }
  *statement = Statement{};
  if (!picked) return false;
  if (auto deleted = detail::run_statement(connection, "DELETE FROM msgserv_messages WHERE id = ?1", *picked);
      !deleted) {
    return storage(deleted.error());
  }
  if (auto ok = commit_transaction(*transaction); !ok) return storage(ok.error());
  return true;
}

OfflineMessageResult<void> remove_offline_messages(const OfflineMessageStore& store, std::string_view recipient) {
  auto lease = open(store);
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& connection = **lease;
  auto deleted = detail::run_statement(connection, "DELETE FROM msgserv_messages WHERE recipient = ?1",
                                       lowercase_whole_text(recipient));
  if (!deleted) return storage(deleted.error());
  return {};
}

}  // namespace brellix::persistence
