#include "persistence/accounts/link_reads.h"

#include <algorithm>

#include "persistence/accounts/account_names.h"
#include "persistence/accounts/statement_helpers.h"

namespace brellix::persistence {

using detail::fail;
using detail::prepare_bound;
using detail::run_statement;

PersistenceResult<std::optional<LinkSyncAccount>> find_registered_account_by_id(const MainDatabase& database,
                                                                                AccountId user_id) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto rows = read_link_sync_account_by_id(*connection, user_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->back());
}

PersistenceResult<std::optional<TouchedAccount>> touch_registered_account(const MainDatabase& database,
                                                                          const AccountRef& account) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = *connection;
  auto transaction = Transaction::begin(c, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  Blob id;
  if (const auto* given = std::get_if<Blob>(&account)) {
    id = *given;
  } else {
    auto found = find_user_id_by_key(c, derive_username_key(std::get<std::string>(account)));
    if (!found) {
      if (found.error().is_no_row()) return std::nullopt;
      return std::unexpected(std::move(found.error()));
    }
    id = std::move(*found);
  }
  auto changed = run_statement(c,
                               "UPDATE user_link_sync SET last_seen = MAX(unixepoch(), last_seen + 1) WHERE user_id = "
                               "?1 AND EXISTS (SELECT 1 FROM registration_presence WHERE registration_presence.user_id "
                               "= ?1 AND registration_presence.present = 1)",
                               id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::nullopt;
  auto rows = read_link_sync_account_by_id(c, id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  TouchedAccount touched{std::move(rows->back()), std::nullopt};
  auto address = read_recovery_email_address(c, id);
  if (address) {
    touched.recovery_email = std::move(*address);
  } else if (!address.error().is_no_row()) {
    return std::unexpected(std::move(address.error()));
  }
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
  return touched;
}

PersistenceResult<std::vector<LinkSyncAccount>> list_registered_accounts_for_sync(const MainDatabase& database,
                                                                                  std::uint16_t limit) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement =
      prepare_bound(*connection,
                    "SELECT users.id, users.username, user_link_sync.password_ciphertext, users.password_kind, "
                    "user_link_sync.credential_encoding, users.level,\n"
                    "                user_link_sync.downloads, user_link_sync.uploads, user_link_sync.last_ipv4,\n"
                    "                user_link_sync.last_seen, user_link_sync.state_bits, user_link_sync.created,\n"
                    "                user_link_sync.created_by, user_link_sync.last_set_by\n"
                    "         FROM users JOIN registration_presence ON registration_presence.user_id = users.id JOIN "
                    "user_link_sync ON user_link_sync.user_id = users.id\n"
                    "         WHERE registration_presence.present = 1 ORDER BY users.username_key LIMIT ?1",
                    static_cast<std::int64_t>(limit) + 1);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = read_linked_account_rows(*statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() > limit) return fail(PersistenceErrorKind::InvalidSchema);
  return std::move(*rows);
}

PersistenceResult<std::map<std::array<std::uint8_t, 16>, std::int64_t>> read_point_balances(
    const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(*connection, "SELECT user_id, balance FROM point_accounts");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = read_point_balance_rows(*statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::array<std::uint8_t, 16>, std::int64_t> balances;
  for (const auto& row : *rows) {
    if (row.user_id.size() != 16) {
      return std::unexpected(PersistenceError::from(SqliteError{SqliteErrorKind::ColumnRange, 0, {}}));
    }
    std::array<std::uint8_t, 16> id{};
    std::copy(row.user_id.begin(), row.user_id.end(), id.begin());
    balances[id] = row.balance;
  }
  return balances;
}

std::uint16_t registered_snapshot_limit(std::uint64_t figure) {
  if (figure == 0) return 4100;
  const std::uint64_t scaled = 4 * std::min<std::uint64_t>(figure, 65535) + 4096;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(scaled, 65535));
}

}  // namespace brellix::persistence
