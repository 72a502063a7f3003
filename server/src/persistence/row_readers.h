// Row readers of the account, ban, friend and point queries: each turns the
// rows of a prepared, bound statement into records by column position with
// strict typing. The first bad value ends the read and nothing partial is
// returned. The statements belong to the stores that run them.
// Runs on the caller's connection; keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::persistence {

using Blob = std::vector<std::uint8_t>;

struct LinkedAccountRow {
  Blob id;
  std::string username;
  std::optional<Blob> password_ciphertext;
  std::string password_kind;
  std::string credential_encoding;
  std::int64_t level = 0;
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
  std::int64_t last_ipv4 = 0;
  std::int64_t last_seen = 0;
  std::int64_t state_bits = 0;
  std::int64_t created = 0;
  std::string created_by;
  std::string last_set_by;
};

struct AdminUserListRow {
  std::string username_key;
  std::string id_hex;
  Blob id;
  std::string username;
  std::int64_t level = 0;
  std::optional<std::int64_t> balance;
  bool is_friend = false;
  std::optional<std::string> last_ipv6;
  std::optional<std::int64_t> last_seen;
  std::optional<std::int64_t> last_ipv4;
  std::optional<std::int64_t> state_bits;
  std::optional<std::int64_t> downloads;
  std::optional<std::int64_t> uploads;
  std::optional<std::string> credential_encoding;
  std::optional<Blob> password_ciphertext;
  std::optional<double> online_rate;
};

struct LinkedBanRow {
  Blob id;
  std::string username;    // "*" when the ban has none
  std::string ip_address;  // "*" when the ban has none
  std::string admin;
  std::int64_t banned_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t last_attempt = 0;
  std::string using_value;
  std::int64_t tries = 0;
  std::string reason;
};

struct PeerBanRow {
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::optional<std::string> admin;
  std::optional<std::int64_t> banned_at;
  std::optional<std::int64_t> expires_at;
  std::int64_t last_attempt = 0;
  std::string using_value;
  std::int64_t tries = 0;
  std::string reason;
};

struct AdminBanListRow {
  std::string id_hex;
  Blob id;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::string banned_at_utc;
  std::optional<std::string> expires_at_utc;
  std::string reason;
};

struct PointBalanceRow {
  Blob user_id;
  std::int64_t balance = 0;
};

struct UserLevelRow {
  std::string username;
  std::int64_t level = 0;
};

struct RegisteredUserRow {
  std::string username_key;
  std::string username;
  std::int64_t level = 0;
};

// Steps every row through `map` (Statement -> std::expected<Record, E>);
// the first error is returned and the records read so far are dropped.
// SqliteError of a step is turned into E by `from_step`.
template <typename Record, typename E, typename Map, typename FromStep>
std::expected<std::vector<Record>, E> collect_rows(Statement& statement, Map map, FromStep from_step) {
  std::vector<Record> records;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(from_step(std::move(row.error())));
    if (!*row) break;
    auto record = map(static_cast<const Statement&>(statement));
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

PersistenceResult<std::vector<LinkedAccountRow>> read_linked_account_rows(Statement& statement);
PersistenceResult<std::vector<AdminUserListRow>> read_admin_user_list_rows(Statement& statement);
PersistenceResult<std::vector<LinkedBanRow>> read_linked_ban_rows(Statement& statement);
PersistenceResult<std::vector<PeerBanRow>> read_peer_ban_rows(Statement& statement);
PersistenceResult<std::vector<AdminBanListRow>> read_admin_ban_list_rows(Statement& statement);
PersistenceResult<std::vector<PointBalanceRow>> read_point_balance_rows(Statement& statement);
PersistenceResult<std::vector<std::string>> read_username_rows(Statement& statement);
PersistenceResult<std::vector<UserLevelRow>> read_user_level_rows(Statement& statement);
// Column 0 identifiers, duplicates removed.
PersistenceResult<std::set<Blob>> read_absent_user_ids(Statement& statement);

}  // namespace brellix::persistence
