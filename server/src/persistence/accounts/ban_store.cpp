#include "persistence/accounts/ban_store.h"

#include <limits>

#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/ban_lookup.h"
#include "persistence/accounts/ban_masks.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/registration.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/maintenance.h"

namespace brellix::persistence {

using detail::fail;
using detail::prepare_bound;
using detail::run_statement;

namespace {

constexpr std::string_view kBanEntrySelect =
    "SELECT ban_entries.id, COALESCE(ban_entries.username, '*'), COALESCE(ban_entries.ip_address, '*'), "
    "COALESCE(ban_link_sync.admin, ''), COALESCE(ban_link_sync.banned_at, 0), COALESCE(ban_link_sync.expires_at, 0), "
    "ban_link_sync.last_attempt, ban_link_sync.using_value, ban_link_sync.tries, ban_entries.reason FROM ban_entries "
    "JOIN ban_link_sync ON ban_link_sync.ban_id = ban_entries.id ";

constexpr std::string_view kByKeys =
    "WHERE lower(COALESCE(ban_entries.username, '*')) = ?1 AND lower(COALESCE(ban_entries.ip_address, '*')) = ?2 "
    "ORDER BY ban_entries.rowid";

bool entry_valid(const BanEntry& e) {
  return e.id.size() == 16 && e.banned_at >= 0 && e.expires_at >= 0 && e.last_attempt >= 0 && e.tries >= 0;
}

// Runs a BanEntry select; any bad row fails the whole read with InvalidSchema.
template <typename... Args>
PersistenceResult<std::vector<BanEntry>> select_entries(Connection& c, std::string_view condition,
                                                        const Args&... args) {
  auto statement = prepare_bound(c, std::string(kBanEntrySelect) + std::string(condition), args...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = read_linked_ban_rows(*statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (!entry_valid(row)) return fail(PersistenceErrorKind::InvalidSchema);
  }
  return std::move(*rows);
}

PersistenceResult<std::int64_t> signed_now(std::uint64_t now) {
  if (now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(PersistenceErrorKind::InvalidAccountInput);
  }
  return static_cast<std::int64_t>(now);
}

bool expired(std::int64_t expires_at, std::uint64_t now) {
  return expires_at > 0 && static_cast<std::uint64_t>(expires_at) < now;
}

}  // namespace

PersistenceResult<void> add_ban(const MainDatabase& database, const NewBan& ban) {
  if (!has_no_control_characters(ban.admin)) return fail(PersistenceErrorKind::InvalidAccountInput);
  if (!ban.username && !ban.ip_address) return fail(PersistenceErrorKind::InvalidAccountInput);
  // A control character in a mask matches no name or address and would be
  // stored and shown as it came.
  if ((ban.username && !has_no_control_characters(*ban.username)) ||
      (ban.ip_address && !has_no_control_characters(*ban.ip_address))) {
    return fail(PersistenceErrorKind::InvalidAccountInput);
  }
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = *connection;
  auto transaction = Transaction::begin(c, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const std::string name_key = normalize_ban_key(ban.username, BanSide::Name);
  const std::string address_key = normalize_ban_key(ban.ip_address, BanSide::Address);
  if (name_key == "*" && address_key == "*") return fail(PersistenceErrorKind::InvalidAccountInput);
  const std::string reason = ban.reason.empty() ? "n/a" : ban.reason;
  const std::string admin = ban.admin.empty() ? "?" : ban.admin;
  auto exists = prepare_bound(c,
                              "SELECT EXISTS(SELECT 1 FROM ban_entries WHERE lower(COALESCE(username, '*')) = ?1 AND "
                              "lower(COALESCE(ip_address, '*')) = ?2)",
                              name_key, address_key);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (auto row = detail::step_first_row(*exists); !row) return std::unexpected(std::move(row.error()));
  auto taken = lift(exists->column_int64(0));
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken != 0) return fail(PersistenceErrorKind::BanAlreadyExists);
  if (auto ok = run_statement(c,
                              "INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, expires_at_utc, "
                              "reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                              ban.id, name_key, address_key, ban.banned_at_utc, ban.expires_at_utc, reason);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (ban.banned_at < 0 || (ban.expires_at && *ban.expires_at < 0)) {
    return fail(PersistenceErrorKind::InvalidAccountInput);
  }
  if (auto ok = run_statement(c,
                              "INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at, last_attempt, "
                              "using_value, tries) VALUES (?1, ?2, ?3, ?4, 0, '', 0)",
                              ban.id, admin, ban.banned_at, ban.expires_at);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return commit_transaction(*transaction);
}

PersistenceResult<std::vector<BanEntry>> remove_ban_by_mask(const MainDatabase& database, std::string_view mask) {
  const auto keys = parse_ban_mask(mask);
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto removed = select_entries(*connection, kByKeys, keys.name_key, keys.address_key);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (auto ok = run_statement(*connection,
                              "DELETE FROM ban_entries WHERE lower(COALESCE(username, '*')) = ?1 AND "
                              "lower(COALESCE(ip_address, '*')) = ?2",
                              keys.name_key, keys.address_key);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*removed);
}

PersistenceResult<std::optional<BanExpiryUpdate>> update_ban_expiry(const MainDatabase& database, std::string_view mask,
                                                                    std::uint64_t new_expiry,
                                                                    std::optional<std::string_view> new_reason) {
  const auto keys = parse_ban_mask(mask);
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto rows = select_entries(*connection, kByKeys, keys.name_key, keys.address_key);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  BanEntry ban = std::move(rows->front());
  const std::string reason = new_reason && !new_reason->empty() ? std::string(*new_reason) : ban.reason;
  const bool expiry_changed = new_expiry != static_cast<std::uint64_t>(ban.expires_at);
  const bool reason_changed = reason != ban.reason;
  if (!expiry_changed && !reason_changed) return std::nullopt;
  auto expiry = signed_now(new_expiry);
  if (!expiry) return std::unexpected(expiry.error());
  std::optional<std::string> expires_at_utc;
  if (*expiry != 0) {
    auto text = unix_seconds_to_utc_text(*expiry);
    if (!text) return std::unexpected(text.error());
    expires_at_utc = std::move(*text);
  }
  if (auto ok = run_statement(*connection, "UPDATE ban_entries SET expires_at_utc = ?1, reason = ?2 WHERE id = ?3",
                              expires_at_utc, reason, ban.id);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok =
          run_statement(*connection, "UPDATE ban_link_sync SET expires_at = ?1 WHERE ban_id = ?2", *expiry, ban.id);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
  ban.expires_at = *expiry;
  ban.reason = reason;
  return BanExpiryUpdate{std::move(ban), expiry_changed, reason_changed};
}

PersistenceResult<std::optional<BanEntry>> find_ban_by_mask(const MainDatabase& database, std::string_view mask) {
  const auto keys = parse_ban_mask(mask);
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto rows = select_entries(*connection, kByKeys, keys.name_key, keys.address_key);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

PersistenceResult<std::vector<BanEntry>> list_unexpired_bans(const MainDatabase& database, std::uint64_t now) {
  auto at = signed_now(now);
  if (!at) return std::unexpected(at.error());
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return select_entries(*connection,
                        "WHERE COALESCE(ban_link_sync.expires_at, 0) = 0 OR ban_link_sync.expires_at >= ?1 ORDER BY "
                        "ban_entries.rowid",
                        *at);
}

PersistenceResult<std::vector<LinkedBanRecord>> list_link_ban_snapshot(const MainDatabase& database,
                                                                       std::uint16_t maximum, std::uint64_t now) {
  auto at = signed_now(now);
  if (!at) return std::unexpected(at.error());
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(
      *connection,
      "SELECT ban_entries.username, ban_entries.ip_address, ban_link_sync.admin, ban_link_sync.banned_at, "
      "ban_link_sync.expires_at, ban_link_sync.last_attempt, ban_link_sync.using_value, ban_link_sync.tries, "
      "ban_entries.reason FROM ban_entries JOIN ban_link_sync ON ban_link_sync.ban_id = ban_entries.id WHERE "
      "COALESCE(ban_link_sync.expires_at, 0) = 0 OR ban_link_sync.expires_at >= ?2 ORDER BY ban_entries.rowid "
      "LIMIT ?1",
      static_cast<std::int64_t>(maximum) + 1, *at);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = read_peer_ban_rows(*statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() > maximum) return fail(PersistenceErrorKind::InvalidSchema);
  std::vector<LinkedBanRecord> records;
  records.reserve(rows->size());
  for (auto& row : *rows) {
    // A ban stored before bans carried their link fields has neither its
    // admin nor its time (the upgrade adds the row empty): it goes out as
    // an unnamed admin at time 0 rather than failing every burst.
    records.push_back(LinkedBanRecord{row.admin.value_or(""), std::move(row.using_value), std::move(row.reason),
                                      std::move(row.username), std::move(row.ip_address), row.banned_at.value_or(0),
                                      row.expires_at.value_or(0), row.last_attempt, row.tries});
  }
  return records;
}

PersistenceResult<BanPage> search_bans_page(const MainDatabase& database, std::optional<std::string_view> cursor,
                                            std::uint16_t limit, std::optional<std::string_view> name_filter,
                                            std::uint64_t now) {
  auto at = signed_now(now);
  if (!at) return std::unexpected(at.error());
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = *connection;
  auto transaction = Transaction::begin(c, TransactionMode::Deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const std::string pattern = ban_glob_pattern(name_filter);
  auto count = prepare_bound(c,
                             "SELECT COUNT(*) FROM ban_entries WHERE COALESCE(username, '') GLOB ?1 AND NOT EXISTS "
                             "(SELECT 1 FROM ban_link_sync WHERE ban_link_sync.ban_id = ban_entries.id AND "
                             "ban_link_sync.expires_at > 0 AND ban_link_sync.expires_at < ?2)",
                             pattern, *at);
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto row = detail::step_first_row(*count); !row) return std::unexpected(std::move(row.error()));
  auto total = lift(count->column_int64(0));
  if (!total) return std::unexpected(std::move(total.error()));
  auto revision = read_admin_read_revision(c, "bans");
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto statement = prepare_bound(
      c,
      "SELECT hex(id), id, username, ip_address, banned_at_utc, expires_at_utc, reason FROM ban_entries WHERE "
      "COALESCE(username, '') GLOB ?1 AND hex(id) > ?2 AND NOT EXISTS (SELECT 1 FROM ban_link_sync WHERE "
      "ban_link_sync.ban_id = ban_entries.id AND ban_link_sync.expires_at > 0 AND ban_link_sync.expires_at < ?4) "
      "ORDER BY hex(id) LIMIT ?3",
      pattern, std::string(cursor.value_or("")), static_cast<std::int64_t>(limit) + 1, *at);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = read_admin_ban_list_rows(*statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  BanPage page;
  for (auto& row : *rows) {
    auto item = ban_item_from_row(std::move(row));
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
  }
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
  page.total = *total;
  page.revision = "bans:" + std::to_string(*revision);
  return page;
}

PersistenceResult<void> record_ban_attempt(const MainDatabase& database, std::span<const std::uint8_t> ban_id,
                                           std::string_view username, std::string_view address, std::uint64_t now) {
  auto at = signed_now(now);
  if (!at) return std::unexpected(at.error());
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement =
      prepare_bound(*connection, "SELECT COALESCE(ip_address, '*') FROM ban_entries WHERE id = ?1", ban_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto row = detail::step_first_row(*statement); !row) return std::unexpected(std::move(row.error()));
  auto ip = lift(statement->column_text(0));
  if (!ip) return std::unexpected(std::move(ip.error()));
  const std::string_view used = *ip == "*" ? address : username;
  auto changed = run_statement(*connection,
                               "UPDATE ban_link_sync SET tries = tries + 1, last_attempt = ?1, using_value = ?2 WHERE "
                               "ban_id = ?3",
                               *at, used, ban_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// Claimed by a login at most once a minute, and run by the ban expiry: on a
// connection of the serving pool, not one opened and verified for this call.
PersistenceResult<std::vector<BanEntry>> purge_expired_bans(const MainDatabase& database, std::uint64_t now) {
  auto at = signed_now(now);
  if (!at) return std::unexpected(at.error());
  auto lease = lease_main_connection(database);
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection* connection = &**lease;
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto rows = select_entries(*connection,
                             "WHERE ban_link_sync.expires_at > 0 AND ban_link_sync.expires_at < ?1 ORDER BY "
                             "ban_link_sync.banned_at, hex(ban_entries.id)",
                             *at);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (auto ok = run_statement(*connection, "DELETE FROM ban_entries WHERE id = ?1", row.id); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*rows);
}

namespace {

// Reads every ban row of `statement` (kBanEntrySelect in rowid order) inside
// the caller's read transaction and answers the first that applies. Rows are
// checked one by one: only the one returned must be sound.
PersistenceResult<std::optional<BanEntry>> first_active_ban(Transaction& transaction, Statement& statement,
                                                            std::string_view username, std::string_view address,
                                                            std::uint64_t now) {
  auto rows = read_linked_ban_rows(statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto ok = commit_transaction(transaction); !ok) return std::unexpected(std::move(ok.error()));
  for (auto& row : *rows) {
    if (expired(row.expires_at, now)) continue;
    if (ban_address_matches(address, row.ip_address) || wildcard_match(username, row.username)) {
      if (!entry_valid(row)) return fail(PersistenceErrorKind::InvalidSchema);
      return std::move(row);
    }
  }
  return std::nullopt;
}

// Every ban, oldest first; the text lives as long as the statement that names it.
const std::string kActiveBanSelectText = std::string(kBanEntrySelect) + "ORDER BY ban_entries.rowid";
const CachedStatement kActiveBanSelect{kActiveBanSelectText};

}  // namespace

PersistenceResult<std::optional<BanEntry>> find_active_ban(const MainDatabase& database, std::string_view username,
                                                           std::string_view address, std::uint64_t now) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto statement = prepare_bound(*connection, kActiveBanSelectText);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return first_active_ban(*transaction, *statement, username, address, now);
}

PersistenceResult<std::optional<BanEntry>> find_active_ban(PooledConnection& connection, std::string_view username,
                                                           std::string_view address, std::uint64_t now) {
  auto transaction = Transaction::begin(*connection, TransactionMode::Deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto statement = connection.cached(kActiveBanSelect);
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  return first_active_ban(*transaction, **statement, username, address, now);
}

std::optional<LinkedBanRecord> find_active_ban_in_snapshot(const std::vector<LinkedBanRecord>& snapshot,
                                                           std::string_view username, std::string_view address,
                                                           std::uint64_t now) {
  for (const auto& record : snapshot) {
    if (record.expires_at < 0 || expired(record.expires_at, now)) continue;
    const std::string name_key = normalize_ban_key(record.username, BanSide::Name);
    const std::string address_key = normalize_ban_key(record.ip_address, BanSide::Address);
    if (!ban_address_matches(address, address_key) && !wildcard_match(username, name_key)) continue;
    LinkedBanRecord found = record;
    found.username = name_key;
    found.ip_address = address_key;
    if (found.admin.empty()) found.admin = "?";
    if (found.reason.empty()) found.reason = "n/a";
    return found;
  }
  return std::nullopt;
}

}  // namespace brellix::persistence
