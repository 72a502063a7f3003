#include "persistence/accounts/friends.h"

#include "observability/online_rate.h"
#include "persistence/accounts/account_side_rows.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/auth_guard.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/statement_helpers.h"

namespace brellix::persistence {

using detail::fail;
using detail::prepare_bound;
using detail::run_statement;

PersistenceResult<bool> set_friend_account(const MainDatabase& database, AccountId user_id, bool is_friend) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ok = require_registered_account(*connection, user_id); !ok) return std::unexpected(ok.error());
  auto changed = run_statement(*connection,
                               is_friend ? "INSERT OR IGNORE INTO friend_accounts (account_id) VALUES (?1)"
                                         : "DELETE FROM friend_accounts WHERE account_id = ?1",
                               user_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
  return *changed == 1;
}

PersistenceResult<std::vector<std::string>> list_friend_names(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(*connection,
                                 "SELECT users.username FROM friend_accounts JOIN users ON users.id = "
                                 "friend_accounts.account_id JOIN registration_presence ON "
                                 "registration_presence.user_id = users.id WHERE registration_presence.present = 1 "
                                 "ORDER BY users.username_key");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return read_username_rows(*statement);
}

const CachedStatement kIsFriendAccount{
    "SELECT EXISTS(SELECT 1 FROM friend_accounts JOIN registration_presence ON registration_presence.user_id = "
    "friend_accounts.account_id WHERE friend_accounts.account_id = ?1 AND registration_presence.present = 1)"};

PersistenceResult<bool> is_friend_account(const MainDatabase& database, AccountId user_id) {
  // Asked at every search and browse of a registered user while points are
  // on: a leased connection with its cached statement.
  auto lease = lease_main_connection(database);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto statement = detail::cached_bound(*lease, kIsFriendAccount, user_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  detail::ResetAtEnd reset_at_end{*statement};
  if (auto row = detail::step_first_row(**statement); !row) return std::unexpected(std::move(row.error()));
  auto value = lift((*statement)->column_int64(0));
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

PersistenceResult<void> unregister_account(const MainDatabase& database, AccountId user_id) {
  auto hold = hold_auth_revision_clock(database);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ok = detail::expect_one_change(
          run_statement(*connection, "UPDATE registration_presence SET present = 0 WHERE user_id = ?1 AND present = 1",
                        user_id),
          PersistenceErrorKind::AccountNotFound);
      !ok) {
    return ok;
  }
  if (auto ok = delete_account_recovery_rows(*connection, user_id); !ok) return ok;
  if (auto ok = observability::delete_user_online_rate(*connection, user_id); !ok) return ok;
  return commit_transaction(*transaction);
}

}  // namespace brellix::persistence
