#include "persistence/accounts/ban_target.h"

#include "persistence/accounts/list_rows.h"
#include "persistence/accounts/statement_helpers.h"

namespace brellix::persistence {

using detail::prepare_bound;
using detail::step_row;

PersistenceResult<std::optional<RegisteredBanTarget>> read_registered_ban_target(const MainDatabase& database,
                                                                                 AccountId user_id) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(*connection,
                                 "SELECT users.username, user_link_sync.last_ipv4, user_link_sync.last_ipv6 "
                                 "FROM users "
                                 "JOIN registration_presence ON registration_presence.user_id = users.id "
                                 "JOIN user_link_sync ON user_link_sync.user_id = users.id "
                                 "WHERE users.id = ?1 AND registration_presence.present = 1",
                                 user_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto name = lift(statement->column_text(0));
  auto ipv4 = lift(statement->column_optional_int64(1));
  auto ipv6 = lift(statement->column_optional_text(2));
  if (!name) return std::unexpected(std::move(name.error()));
  if (!ipv4) return std::unexpected(std::move(ipv4.error()));
  if (!ipv6) return std::unexpected(std::move(ipv6.error()));
  auto parts = last_address_parts(*ipv4, *ipv6);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return RegisteredBanTarget{std::move(*name), parts->ipv4 ? std::move(parts->ipv4) : std::move(parts->ipv6)};
}

}  // namespace brellix::persistence
