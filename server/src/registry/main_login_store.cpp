#include "registry/main_login_store.h"

#include <algorithm>
#include <limits>

#include "persistence/accounts/access_rules.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/ban_masks.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/offline_messages.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/recovery.h"
#include "persistence/accounts/registered_accounts.h"

namespace brellix::registry {
namespace {

using persistence::Connection;
using persistence::PersistenceError;
using persistence::Statement;

StoreFailure failure(const PersistenceError& error) { return StoreFailure{persistence::persistence_error_detail(error)}; }
StoreFailure failure(const persistence::SqliteError& error) { return StoreFailure{error.description()}; }

using persistence::PooledConnection;

using persistence::CachedStatement;

// The connection's cached statement for `sql`.
std::expected<Statement*, StoreFailure> statement_for(PooledConnection& lease, const CachedStatement& sql) {
  auto statement = lease.cached(sql);
  if (!statement) return std::unexpected(failure(statement.error()));
  return *statement;
}

// The cached statement with the account id bound as ?1.
std::expected<Statement*, StoreFailure> prepare_for(PooledConnection& lease, const CachedStatement& sql,
                                                    const AccountId& account) {
  auto statement = statement_for(lease, sql);
  if (!statement) return statement;
  if (auto bound = (*statement)->bind_blob(1, account); !bound) return std::unexpected(failure(bound.error()));
  return statement;
}

// The first row's first column as a truth value; false without a row.
StoreResult<bool> first_truth(PooledConnection& lease, const CachedStatement& sql, const AccountId& account) {
  auto prepared = prepare_for(lease, sql, account);
  if (!prepared) return std::unexpected(prepared.error());
  Statement& statement = **prepared;
  auto row = statement.step();
  if (!row) return std::unexpected(failure(row.error()));
  if (!*row) return false;
  auto value = statement.column_truth(0);
  if (!value) return std::unexpected(failure(value.error()));
  return *value;
}

template <typename T>
T value_or(const persistence::SqliteResult<std::optional<T>>& column, T fallback) {
  return column && *column ? **column : fallback;
}

const CachedStatement kAccountSql{
    "SELECT users.id, users.username, users.level, user_state.generic_wallop_preference, "
    "user_link_sync.downloads, user_link_sync.uploads, user_link_sync.state_bits FROM users "
    "JOIN registration_presence ON registration_presence.user_id = users.id "
    "LEFT JOIN user_state ON user_state.user_id = users.id "
    "LEFT JOIN user_link_sync ON user_link_sync.user_id = users.id "
    "WHERE users.username_key = ?1 AND registration_presence.present = 1"};
const CachedStatement kBanSql{
    "SELECT ban_entries.id, ban_entries.username, ban_entries.ip_address, ban_link_sync.admin, "
    "ban_link_sync.banned_at, ban_link_sync.expires_at, ban_link_sync.last_attempt, ban_link_sync.using_value, "
    "ban_link_sync.tries, ban_entries.reason FROM ban_entries LEFT JOIN ban_link_sync ON ban_link_sync.ban_id = "
    "ban_entries.id ORDER BY ban_entries.rowid"};
const CachedStatement kBeginRead{"BEGIN DEFERRED"};
const CachedStatement kCommit{"COMMIT"};
const CachedStatement kFriendSql{
    "SELECT 1 FROM friend_accounts JOIN registration_presence ON registration_presence.user_id = "
    "friend_accounts.account_id WHERE friend_accounts.account_id = ?1 AND registration_presence.present = 1"};
const CachedStatement kEnabledSql{
    "SELECT users.enabled FROM users JOIN registration_presence ON registration_presence.user_id = users.id "
    "WHERE users.id = ?1 AND registration_presence.present = 1"};
const CachedStatement kReissuePendingSql{"SELECT 1 FROM password_reissue_pending WHERE user_id = ?1"};

// The account columns of kAccountSql's row, from column `first` on.
StoreResult<StoredAccount> account_row(const Statement& statement, int first) {
  auto id = statement.column_blob(first);
  auto username = statement.column_text(first + 1);
  auto level = statement.column_int64(first + 2);
  if (!id || !username || !level) return std::unexpected(StoreFailure{"invalid stored account"});
  auto downloads = value_or<std::int64_t>(statement.column_optional_int64(first + 4), 0);
  auto uploads = value_or<std::int64_t>(statement.column_optional_int64(first + 5), 0);
  auto state_bits = value_or<std::int64_t>(statement.column_optional_int64(first + 6), 0);
  if (id->size() != 16 || *level < 0 || *level > 5 || downloads < 0 || uploads < 0 || state_bits < 0) {
    return std::unexpected(StoreFailure{"invalid stored account"});
  }
  StoredAccount account;
  std::copy(id->begin(), id->end(), account.id.begin());
  account.username = std::move(*username);
  account.level = static_cast<UserLevel>(*level);
  account.wallop_hidden = value_or<std::string>(statement.column_optional_text(first + 3), "visible") == "hidden";
  account.downloads = static_cast<std::uint64_t>(downloads);
  account.uploads = static_cast<std::uint64_t>(uploads);
  account.state_bits = static_cast<std::uint64_t>(state_bits);
  return account;
}

// The registered account of the name key, read on `lease`.
StoreResult<std::optional<StoredAccount>> read_account(PooledConnection& lease, std::string_view key) {
  auto prepared = statement_for(lease, kAccountSql);
  if (!prepared) return std::unexpected(prepared.error());
  Statement* statement = *prepared;
  // Reset however the read ends, so that the statement holds no row (and no
  // read of the snapshot) once its values are copied out.
  const persistence::detail::ResetAtEnd reset_at_end{statement};
  if (auto bound = statement->bind_text(1, key); !bound) return std::unexpected(failure(bound.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(failure(row.error()));
  if (!*row) return std::optional<StoredAccount>();
  auto account = account_row(*statement, 0);
  if (!account) return std::unexpected(account.error());
  return std::optional<StoredAccount>(std::move(*account));
}

// kBanSql's row, from column `first` on, when its address pattern matches
// `address` or its name pattern matches `username` and it has not expired
// at `now` (when given); its ban is absent when the row cannot be read.
std::optional<MatchingBans::Row> matching_ban_row(const Statement& statement, int first, std::string_view username,
                                                  std::string_view address, std::optional<std::uint64_t> now) {
  std::int64_t expires_at = value_or<std::int64_t>(statement.column_optional_int64(first + 5), 0);
  if (now && expires_at > 0 && static_cast<std::uint64_t>(expires_at) < *now) return std::nullopt;
  std::string user_pattern = value_or<std::string>(statement.column_optional_text(first + 1), "");
  std::string address_pattern = value_or<std::string>(statement.column_optional_text(first + 2), "");
  bool matches = (!address_pattern.empty() && persistence::ban_address_matches(address, address_pattern)) ||
                 (!user_pattern.empty() && persistence::wildcard_match(username, user_pattern));
  if (!matches) return std::nullopt;
  auto id = statement.column_blob(first);
  if (!id || id->size() != 16) return MatchingBans::Row{expires_at, std::nullopt};
  BanRow ban;
  std::copy(id->begin(), id->end(), ban.id.begin());
  ban.user_pattern = std::move(user_pattern);
  ban.address_pattern = std::move(address_pattern);
  ban.admin = value_or<std::string>(statement.column_optional_text(first + 3), "");
  ban.banned_at = value_or<std::int64_t>(statement.column_optional_int64(first + 4), 0);
  ban.expires_at = expires_at;
  ban.last_attempt = value_or<std::int64_t>(statement.column_optional_int64(first + 6), 0);
  ban.using_value = value_or<std::string>(statement.column_optional_text(first + 7), "");
  ban.tries = value_or<std::int64_t>(statement.column_optional_int64(first + 8), 0);
  ban.reason = value_or<std::string>(statement.column_optional_text(first + 9), "");
  return MatchingBans::Row{expires_at, std::move(ban)};
}

// Visits, in rowid order, the bans whose address pattern matches `address`
// or whose name pattern matches `username`, skipping those expired at `now`
// when it is given. `take(expires_at, ban)` gets each (no ban: the row could
// not be read) and answers whether to go on. One statement reads every row
// in one snapshot, so on its own it needs no transaction.
template <typename Take>
StoreResult<void> visit_matching_bans(PooledConnection& lease, std::string_view username, std::string_view address,
                                      std::optional<std::uint64_t> now, Take take) {
  auto prepared = statement_for(lease, kBanSql);
  if (!prepared) return std::unexpected(prepared.error());
  Statement* statement = *prepared;
  // As the account read's: a visit that stops early leaves no row held.
  const persistence::detail::ResetAtEnd reset_at_end{statement};
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return {};
    auto matching = matching_ban_row(*statement, 0, username, address, now);
    if (matching && !take(matching->expires_at, std::move(matching->ban))) return {};
  }
}

// The first unexpired matching ban, read on `lease`.
StoreResult<std::optional<BanRow>> read_ban(PooledConnection& lease, std::string_view username,
                                            std::string_view address, std::uint64_t now) {
  std::optional<StoreResult<std::optional<BanRow>>> first;
  auto visited = visit_matching_bans(lease, username, address, now, [&](std::int64_t, std::optional<BanRow> ban) {
    if (ban) {
      first.emplace(std::move(ban));
    } else {
      first.emplace(std::unexpected(StoreFailure{"invalid stored ban"}));
    }
    return false;
  });
  if (!visited) return std::unexpected(visited.error());
  if (first) return std::move(*first);
  return std::optional<BanRow>();
}

// Every matching ban, expired or not, read on `lease`.
StoreResult<MatchingBans> read_matching_bans(PooledConnection& lease, std::string_view username,
                                             std::string_view address) {
  MatchingBans out;
  auto visited = visit_matching_bans(lease, username, address, std::nullopt,
                                     [&](std::int64_t expires_at, std::optional<BanRow> ban) {
                                       out.rows.push_back(MatchingBans::Row{expires_at, std::move(ban)});
                                       return true;
                                     });
  if (!visited) return std::unexpected(visited.error());
  return out;
}

}  // namespace

StoreResult<std::optional<StoredAccount>> MainLoginStore::find_registered_user_by_key(std::string_view key) {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(failure(lease.error()));
  return read_account(*lease, key);
}

StoreResult<std::optional<BanRow>> MainLoginStore::find_matching_ban(std::string_view username,
                                                                    std::string_view address, std::uint64_t now) {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(failure(lease.error()));
  return read_ban(*lease, username, address, now);
}

namespace {

// Steps a cached statement that answers no row (BEGIN, COMMIT) and resets it.
StoreResult<void> step_cached(PooledConnection& lease, const CachedStatement& sql) {
  auto statement = statement_for(lease, sql);
  if (!statement) return std::unexpected(statement.error());
  auto done = (*statement)->step();
  if (!done) return std::unexpected(failure(done.error()));
  (*statement)->reset();
  return {};
}

// Ends the read transaction of `lease`. Each read resets its statement as
// it ends (the rules' and the mailbox's included), so none stands on a row
// that would keep the transaction open.
StoreResult<void> end_read(PooledConnection& lease) { return step_cached(lease, kCommit); }

// A login's reads as one statement: the account (part 0, kAccountSql's
// columns), the access rules (part 1, id, value, kind, action, enabled),
// when ?2 the bans (part 2, the rowid, then kBanSql's columns) and when ?3
// the unread messages of the mailbox key ?4 (part 3, id, unread,
// stamp_date, stamp_time, sender, body). One statement reads in one
// snapshot without a transaction of its own. The parts come in any order
// and are put in order here. The account's other tables are read through
// subqueries, which open their tables only for a name that has an account
// (a join opens every table it names before its first row).
const CachedStatement kLoginReadSql{
    "SELECT 0, users.id, users.username, users.level, "
    "(SELECT generic_wallop_preference FROM user_state WHERE user_state.user_id = users.id), "
    "(SELECT downloads FROM user_link_sync WHERE user_link_sync.user_id = users.id), "
    "(SELECT uploads FROM user_link_sync WHERE user_link_sync.user_id = users.id), "
    "(SELECT state_bits FROM user_link_sync WHERE user_link_sync.user_id = users.id), NULL, NULL, NULL, NULL "
    "FROM users WHERE users.username_key = ?1 AND EXISTS (SELECT 1 FROM registration_presence WHERE "
    "registration_presence.user_id = users.id AND registration_presence.present = 1) "
    "UNION ALL SELECT 1, id, value, kind, action, enabled, NULL, NULL, NULL, NULL, NULL, NULL "
    "FROM access_control_rules "
    "UNION ALL SELECT 2, ban_entries.rowid, ban_entries.id, ban_entries.username, ban_entries.ip_address, "
    "ban_link_sync.admin, ban_link_sync.banned_at, ban_link_sync.expires_at, ban_link_sync.last_attempt, "
    "ban_link_sync.using_value, ban_link_sync.tries, ban_entries.reason FROM ban_entries "
    "LEFT JOIN ban_link_sync ON ban_link_sync.ban_id = ban_entries.id WHERE ?2 "
    "UNION ALL SELECT 3, id, unread, stamp_date, stamp_time, sender, body, NULL, NULL, NULL, NULL, NULL "
    "FROM msgserv_messages WHERE ?3 AND recipient = ?4 AND unread = 1"};

struct LoginReadRequest {
  std::string_view key;
  bool bans = false;
  std::string_view username;
  std::string_view address;
  std::optional<std::string_view> mailbox;
};

// The login's reads through kLoginReadSql, with the answers of the separate
// reads: an account that cannot be read fails the whole read; a rule that
// cannot be read fails only the rules, a message only the mailbox. Nothing
// when the statement itself fails, which leaves the separate reads to say
// which part failed.
std::optional<StoreResult<AccountAndAccessRules>> read_login_at_once(PooledConnection& lease,
                                                                     const LoginReadRequest& request) {
  auto prepared = lease.cached(kLoginReadSql);
  if (!prepared) return std::nullopt;
  Statement* statement = *prepared;
  // The texts are bound in place: the key is the caller's and the mailbox
  // key is declared before the reset, so both outlive the statement's use of
  // them (the reset at the end drops the bindings).
  const std::string mailbox_key = request.mailbox ? persistence::lowercase_whole_text(*request.mailbox) : std::string();
  const persistence::detail::ResetAtEnd reset_at_end{statement};
  if (!statement->bind_text_in_place(1, request.key) || !statement->bind(2, std::int64_t{request.bans ? 1 : 0}) ||
      !statement->bind(3, std::int64_t{request.mailbox ? 1 : 0}) || !statement->bind_text_in_place(4, mailbox_key)) {
    return std::nullopt;
  }
  AccountAndAccessRules out{std::nullopt, std::vector<persistence::AccessRule>(), std::nullopt, std::nullopt};
  std::optional<StoreFailure> account_failure;
  bool rules_failed = false;
  bool messages_failed = false;
  std::vector<std::pair<std::int64_t, MatchingBans::Row>> bans;
  std::vector<persistence::OfflineMessage> messages;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto part = statement->column_int64(0);
    if (!part) return std::nullopt;
    switch (*part) {
      case 0:
        // The name key is unique: one row at most.
        if (!out.account && !account_failure) {
          auto account = account_row(*statement, 1);
          if (account) {
            out.account = std::move(*account);
          } else {
            account_failure = account.error();
          }
        }
        break;
      case 1:
        if (!rules_failed) {
          auto rule = persistence::read_access_rule_row(*statement, 1);
          if (rule) {
            out.rules->push_back(std::move(*rule));
          } else {
            rules_failed = true;
          }
        }
        break;
      case 2: {
        auto rowid = statement->column_int64(1);
        if (!rowid) return std::nullopt;
        auto matching = matching_ban_row(*statement, 2, request.username, request.address, std::nullopt);
        if (matching) bans.emplace_back(*rowid, std::move(*matching));
        break;
      }
      case 3:
        if (!messages_failed) {
          auto message = persistence::read_offline_message_row(*statement, 1);
          if (message) {
            messages.push_back(std::move(*message));
          } else {
            messages_failed = true;
          }
        }
        break;
      default:
        return std::nullopt;
    }
  }
  if (account_failure) return StoreResult<AccountAndAccessRules>(std::unexpected(std::move(*account_failure)));
  if (rules_failed) {
    out.rules = std::unexpected(StoreFailure{"access rules unavailable"});
  } else {
    std::sort(out.rules->begin(), out.rules->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  // Only an unregistered login answers its ban from this read; a registered
  // one reads it in its own check, after the password.
  if (request.bans && !out.account) {
    std::sort(bans.begin(), bans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    MatchingBans matching;
    matching.rows.reserve(bans.size());
    for (auto& ban : bans) matching.rows.push_back(std::move(ban.second));
    out.bans.emplace(std::move(matching));
  }
  if (request.mailbox && !messages_failed) {
    std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
    out.unread_messages = std::move(messages);
  }
  return StoreResult<AccountAndAccessRules>(std::move(out));
}

}  // namespace

StoreResult<AccountAndBan> MainLoginStore::find_account_and_ban(std::string_view key, std::string_view username,
                                                                std::string_view address, std::uint64_t now) {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(failure(lease.error()));
  // One deferred transaction holds one snapshot across both reads; its
  // statements are prepared once per connection like the reads'. A lease
  // that ends inside it (any early return) is rolled back by the pool.
  if (auto begun = step_cached(*lease, kBeginRead); !begun) return std::unexpected(begun.error());
  auto account = read_account(*lease, key);
  if (!account) return std::unexpected(account.error());
  AccountAndBan out{std::move(*account), read_ban(*lease, username, address, now)};
  if (auto ended = end_read(*lease); !ended) return std::unexpected(ended.error());
  return out;
}

bool MainLoginStore::reads_access_rules_of(const persistence::MainDatabase& database) const {
  // The service hands the store's pool and the rules a copy each of one
  // database: the same file is the same rules.
  const persistence::MainDatabase& own = pool_->database();
  return &own == &database || own.path == database.path;
}

StoreResult<AccountAndAccessRules> MainLoginStore::find_account_access_rules_and_bans(std::string_view key,
                                                                                    std::string_view username,
                                                                                    std::string_view address,
                                                                                    std::optional<std::string_view> mailbox) {
  return read_account_and_access_rules(key, BanQuery{username, address}, mailbox);
}

StoreResult<AccountAndAccessRules> MainLoginStore::read_account_and_access_rules(
    std::string_view key, std::optional<BanQuery> bans, std::optional<std::string_view> mailbox) {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(failure(lease.error()));
  const LoginReadRequest request{key, bans.has_value(), bans ? bans->username : std::string_view(),
                                 bans ? bans->address : std::string_view(), mailbox};
  if (auto at_once = read_login_at_once(*lease, request)) return std::move(*at_once);
  // The parts one by one, as find_account_and_ban: one deferred
  // transaction, rolled back by the pool when the lease ends inside it.
  if (auto begun = step_cached(*lease, kBeginRead); !begun) return std::unexpected(begun.error());
  auto account = read_account(*lease, key);
  if (!account) return std::unexpected(account.error());
  AccountAndAccessRules out{std::move(*account), std::vector<persistence::AccessRule>(), std::nullopt, std::nullopt};
  if (auto rules = persistence::list_access_rules_on(*lease); rules) {
    out.rules = std::move(*rules);
  } else {
    out.rules = std::unexpected(StoreFailure{"access rules unavailable"});
  }
  // Only an unregistered login answers its ban from this read; a registered
  // one reads it in its own check, after the password.
  const bool read_bans = bans && !out.account;
  if (read_bans) out.bans.emplace(read_matching_bans(*lease, bans->username, bans->address));
  // The mailbox read resets its statement, like the rules'; its failure
  // costs only the delivery's own read later.
  if (mailbox) {
    if (auto messages = persistence::list_offline_messages_on(*lease, *mailbox, true)) {
      out.unread_messages = std::move(*messages);
    }
  }
  auto ended = end_read(*lease);
  if (!ended) return std::unexpected(ended.error());
  return out;
}

StoreResult<bool> MainLoginStore::is_friend_account(const AccountId& account) {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(failure(lease.error()));
  return first_truth(*lease, kFriendSql, account);
}

StoreResult<bool> MainLoginStore::is_account_enabled(const AccountId& account) {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(failure(lease.error()));
  return first_truth(*lease, kEnabledSql, account);
}

// The accounts store's own completion: under the revision guard, it keeps
// the link credential in step and tells the account observers. Nearly every
// login has no reissue pending: a read on the lease answers those, so that
// a login takes neither the guard nor the write lock (nor fails where the
// disk takes no writes) only to find nothing; the completion reads again
// under its lock.
StoreResult<ReissueAnswer> MainLoginStore::complete_password_reissue(const AccountId& account,
                                                                    std::string_view password, std::int64_t now) {
  {
    auto lease = pool_->acquire();
    if (!lease) return std::unexpected(failure(lease.error()));
    auto pending = first_truth(*lease, kReissuePendingSql, account);
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return ReissueAnswer::NonePending;
  }
  auto completed = persistence::complete_password_reissue(pool_->database(), account, password, now);
  if (!completed) return std::unexpected(failure(completed.error()));
  switch (*completed) {
    case persistence::ReissueCompletion::NoPending:
      return ReissueAnswer::NonePending;
    case persistence::ReissueCompletion::Expired:
      return ReissueAnswer::Expired;
    case persistence::ReissueCompletion::Mismatch:
      return ReissueAnswer::NotTemporary;
    case persistence::ReissueCompletion::Completed:
      return ReissueAnswer::Consumed;
  }
  return std::unexpected(StoreFailure{"unknown reissue answer"});
}

StoreResult<LoginPasswordAnswer> MainLoginStore::verify_login_password(const AccountId& account,
                                                                      std::string_view password) {
  auto checked = persistence::verify_login_password(pool_->database(), account, password);
  if (!checked) return std::unexpected(failure(checked.error()));
  switch (*checked) {
    case persistence::LoginPasswordCheck::Match:
      return LoginPasswordAnswer::Verified;
    case persistence::LoginPasswordCheck::PasswordUnset:
      return LoginPasswordAnswer::Unset;
    case persistence::LoginPasswordCheck::Mismatch:
      return LoginPasswordAnswer::Mismatch;
  }
  return std::unexpected(StoreFailure{"unknown password check answer"});
}

StoreResult<std::vector<BanRow>> MainLoginStore::delete_expired_bans(std::uint64_t now) {
  // A periodic job: the accounts store's own operation, on its own connection.
  auto removed = persistence::purge_expired_bans(pool_->database(), now);
  if (!removed) return std::unexpected(failure(removed.error()));
  std::vector<BanRow> out;
  out.reserve(removed->size());
  for (auto& entry : *removed) {
    BanRow ban;
    std::copy_n(entry.id.begin(), std::min<std::size_t>(entry.id.size(), ban.id.size()), ban.id.begin());
    ban.user_pattern = std::move(entry.username);
    ban.address_pattern = std::move(entry.ip_address);
    ban.admin = std::move(entry.admin);
    ban.banned_at = entry.banned_at;
    ban.expires_at = entry.expires_at;
    ban.last_attempt = entry.last_attempt;
    ban.using_value = std::move(entry.using_value);
    ban.tries = entry.tries;
    ban.reason = std::move(entry.reason);
    out.push_back(std::move(ban));
  }
  return out;
}

StoreResult<void> MainLoginStore::store_user_transfer_counts(const AccountId& account, std::uint64_t downloads,
                                                             std::uint64_t uploads) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (downloads > kMax || uploads > kMax) return std::unexpected(StoreFailure{"transfer count out of range"});
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(failure(lease.error()));
  auto statement = (*lease)->prepare("UPDATE user_link_sync SET downloads = ?1, uploads = ?2 WHERE user_id = ?3");
  if (!statement) return std::unexpected(failure(statement.error()));
  if (auto b = statement->bind(1, static_cast<std::int64_t>(downloads)); !b) return std::unexpected(failure(b.error()));
  if (auto b = statement->bind(2, static_cast<std::int64_t>(uploads)); !b) return std::unexpected(failure(b.error()));
  if (auto b = statement->bind_blob(3, account); !b) return std::unexpected(failure(b.error()));
  auto changed = statement->run();
  if (!changed) return std::unexpected(failure(changed.error()));
  if (*changed != 1) return std::unexpected(StoreFailure{"transfer counts changed " + std::to_string(*changed) + " rows"});
  return {};
}

// Under the authentication revision guard, as every account write.
StoreResult<void> MainLoginStore::update_user_state_bits(const AccountId& account, bool cloaked) {
  auto stored = persistence::set_cloak_state(pool_->database(), account, cloaked);
  if (!stored) return std::unexpected(failure(stored.error()));
  return {};
}

}  // namespace brellix::registry
