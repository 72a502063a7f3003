#include "persistence/accounts/activity.h"

#include <algorithm>
#include <limits>

#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/list_rows.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/ip_text.h"
#include "support/unicode.h"

namespace brellix::persistence {

using detail::fail;
using detail::prepare_bound;
using detail::run_statement;

namespace {

constexpr std::uint64_t kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct LoginAddress {
  std::optional<std::int64_t> ipv4;
  std::optional<std::string> ipv6;
};

// IPv4 (also as an IPv4-mapped IPv6 address) as its bytes in little-endian
// order; any other IPv6 address as its canonical text.
std::optional<LoginAddress> split_address(std::string_view text) {
  auto address = support::parse_ip_address(text);
  if (!address) return std::nullopt;
  if (address->family == support::IpFamily::V4 || address->is_v4_mapped()) {
    const std::uint8_t* b = address->bytes.data() + (address->family == support::IpFamily::V4 ? 0 : 12);
    return LoginAddress{b[0] | b[1] << 8 | b[2] << 16 | std::int64_t{b[3]} << 24, std::nullopt};
  }
  return LoginAddress{std::nullopt, canonical_address_text(*address)};
}

// The first `count` characters of valid UTF-8 (all of it when shorter).
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
    if (!support::next_code_point(text, offset)) ++offset;
  }
  return text.substr(0, offset);
}

// One login of a client software more, under its folded name.
const CachedStatement kCountSoftwareLogins{
    "INSERT INTO client_software_stats (normalized_key, display_name, login_count) "
    "VALUES (?1, ?2, ?3) ON CONFLICT(normalized_key) DO UPDATE SET login_count = "
    "login_count + ?3"};

}  // namespace

PersistenceResult<void> record_login_address(const MainDatabase& database, AccountId user_id,
                                             std::string_view peer_address, std::uint64_t seen) {
  if (seen > kSignedMax) return fail(PersistenceErrorKind::InvalidSchema);
  auto address = split_address(peer_address);
  if (!address) return fail(PersistenceErrorKind::InvalidSchema);
  // Every login of an account writes here: a pooled connection.
  auto connection = lease_main_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(**connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ok = require_registered_account(**connection, user_id); !ok) return ok;
  if (auto ok = detail::expect_one_change(
          run_statement(**connection,
                        "UPDATE user_link_sync SET last_ipv4 = COALESCE(?1, last_ipv4), last_ipv6 = COALESCE(?2, "
                        "last_ipv6), last_seen = MAX(?3, last_seen) WHERE user_id = ?4",
                        address->ipv4, address->ipv6, static_cast<std::int64_t>(seen), user_id),
          PersistenceErrorKind::InvalidSchema);
      !ok) {
    return ok;
  }
  return commit_transaction(*transaction);
}

PersistenceResult<std::optional<OfflineUserRecord>> find_offline_user_record(const MainDatabase& database,
                                                                             std::string_view key) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(*connection,
                                 "SELECT users.username, users.level, user_link_sync.last_ipv4, "
                                 "user_link_sync.last_seen FROM users JOIN registration_presence ON "
                                 "registration_presence.user_id = users.id JOIN user_link_sync ON "
                                 "user_link_sync.user_id = users.id WHERE users.username_key = ?1 AND "
                                 "registration_presence.present = 1",
                                 key);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto username = lift(statement->column_text(0));
  auto level = lift(statement->column_int64(1));
  auto ipv4 = lift(statement->column_int64(2));
  auto seen = lift(statement->column_int64(3));
  if (!username) return std::unexpected(std::move(username.error()));
  if (!level) return std::unexpected(std::move(level.error()));
  if (!ipv4) return std::unexpected(std::move(ipv4.error()));
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (*level < 0 || *level > 5) return fail(PersistenceErrorKind::InvalidStoredAccount);
  if (*ipv4 < 0 || *seen < 0) return fail(PersistenceErrorKind::InvalidSchema);
  return OfflineUserRecord{std::move(*username), *level, *ipv4, *seen};
}

PersistenceResult<void> record_client_software_logins(
    const MainDatabase& database, const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  if (counts.empty()) return {};
  auto connection = lease_main_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(**connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  for (const auto& [software, logins] : counts) {
    if (logins == 0) continue;
    const std::string display(first_characters(support::trim_white_space(software), 32));
    const std::string key = derive_username_key(display);
    const auto added = static_cast<std::int64_t>(std::min<std::uint64_t>(logins, std::numeric_limits<std::int64_t>::max()));
    auto changed = detail::run_cached(*connection, kCountSoftwareLogins, key, display, added);
    if (!changed) return std::unexpected(std::move(changed.error()));
  }
  return commit_transaction(*transaction);
}

PersistenceResult<std::vector<std::pair<std::string, std::uint64_t>>> list_client_software_stats(
    const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(*connection,
                                 "SELECT display_name, login_count FROM client_software_stats ORDER BY login_count "
                                 "ASC, rowid ASC");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = read_user_level_rows(*statement);  // (text, integer) rows
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& row : *rows) {
    if (row.level < 0) {
      return std::unexpected(PersistenceError::from(SqliteError{SqliteErrorKind::ColumnRange, 0, {}}));
    }
    out.emplace_back(std::move(row.username), static_cast<std::uint64_t>(row.level));
  }
  return out;
}

}  // namespace brellix::persistence
