#include "persistence/accounts/link_sync.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <utility>

#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/auth_guard.h"
#include "persistence/accounts/ban_masks.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/registration.h"
#include "persistence/accounts/statement_helpers.h"
#include "points/accounts/point_accounts.h"
#include "runtime/fan_out.h"
#include "support/crypto.h"
#include "support/unicode.h"

namespace brellix::persistence {

using detail::fail;
using detail::prepare_bound;
using detail::run_statement;

namespace {

using PreparedUser = PreparedLinkedUser;

class Deadline {
 public:
  Deadline(runtime::SteadyTime deadline, const runtime::Clock* clock) : deadline_(deadline), clock_(clock) {}
  PersistenceResult<void> check() const {
    const auto now = clock_ != nullptr ? clock_->now() : std::chrono::steady_clock::now();
    if (now >= deadline_) return fail(PersistenceErrorKind::SyncDeadlineExceeded);
    return {};
  }

 private:
  runtime::SteadyTime deadline_;
  const runtime::Clock* clock_;
};

// Control characters become spaces, so a name cannot break the event line.
std::string printable_name(std::string_view name) {
  std::string out;
  for (std::size_t offset = 0; offset < name.size();) {
    const std::size_t start = offset;
    auto code_point = support::next_code_point(name, offset);
    if (!code_point) {
      out += ' ';
      offset = start + 1;
      continue;
    }
    if (*code_point < 0x20 || (*code_point >= 0x7f && *code_point <= 0x9f)) {
      out += ' ';
    } else {
      out.append(name.substr(start, offset - start));
    }
  }
  return out;
}

using PreparedBatch = PreparedLinkedUsers;

// The console's level, which no command grants: never taken from a peer.
constexpr std::int64_t kConsoleAccountLevel = 5;

// The stored hash and sealed password of an account whose stored password
// is the listed one: a relinking peer's rows need no new hash. Only accounts
// whose password was last written in the link form qualify (their hash was
// made from the very text the peer lists).
struct StoredSecret {
  std::string hash;
  std::vector<std::uint8_t> ciphertext;
};

class StoredSecrets {
 public:
  static PersistenceResult<StoredSecrets> open(const MainDatabase& database) {
    auto connection = open_main_database(database);
    if (!connection) return std::unexpected(std::move(connection.error()));
    StoredSecrets secrets;
    secrets.connection_ = std::move(*connection);
    auto statement = secrets.connection_.prepare(
        "SELECT users.password_hash, users.password_kind, user_link_sync.password_ciphertext, "
        "user_link_sync.credential_encoding FROM users JOIN user_link_sync ON user_link_sync.user_id = users.id "
        "WHERE users.username_key = ?1");
    if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
    secrets.statement_ = std::move(*statement);
    return secrets;
  }

  // None when the account is unknown, or its stored password differs or is
  // not in the link form; then a hash kept from an earlier preparation of
  // the same password, when there is one.
  PersistenceResult<std::optional<StoredSecret>> matching(const ApplicationCipher& cipher, const std::string& key,
                                                          std::string_view password, const LinkedHashCache* kept) {
    auto stored = matching_stored(cipher, key, password);
    if (!stored || *stored || kept == nullptr) return stored;
    auto entry = kept->find(key);
    if (!entry || !same_password(cipher, entry->ciphertext, password)) return std::optional<StoredSecret>();
    return std::optional<StoredSecret>(StoredSecret{std::move(entry->hash), std::move(entry->ciphertext)});
  }

 private:
  static bool same_password(const ApplicationCipher& cipher, std::span<const std::uint8_t> sealed,
                            std::string_view password) {
    auto plain = decrypt_with_application_secret(cipher, sealed);
    if (!plain) return false;
    const bool same = support::constant_time_equal(*plain, support::as_bytes(password));
    wipe_secret(*plain);
    return same;
  }

  PersistenceResult<std::optional<StoredSecret>> matching_stored(const ApplicationCipher& cipher,
                                                                 const std::string& key, std::string_view password) {
    statement_.reset();
    if (auto bound = statement_.bind_text(1, key); !bound) {
      return std::unexpected(PersistenceError::from(std::move(bound.error())));
    }
    auto row = detail::step_row(statement_);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<StoredSecret>();
    auto hash = lift(statement_.column_optional_text(0));
    auto kind = lift(statement_.column_optional_text(1));
    auto ciphertext = lift(statement_.column_optional_blob(2));
    auto encoding = lift(statement_.column_optional_text(3));
    if (!hash || !kind || !ciphertext || !encoding) return std::optional<StoredSecret>();
    if (!*hash || hash->value().empty() || *kind != "normal" || !*ciphertext || *encoding != "slavanap_encoded") {
      return std::optional<StoredSecret>();
    }
    if (!same_password(cipher, **ciphertext, password)) return std::optional<StoredSecret>();
    return std::optional<StoredSecret>(StoredSecret{std::move(**hash), std::move(**ciphertext)});
  }

  Connection connection_;
  Statement statement_;
};

PersistenceResult<PreparedBatch> prepare_users(const MainDatabase& database, std::vector<LinkedUserRecord>& records,
                                               const Deadline& deadline, const LinkedUserHashing& hashing) {
  // Every received password is wiped when this phase ends, on every path.
  struct WipeAll {
    std::vector<LinkedUserRecord>& records;
    ~WipeAll() {
      for (auto& record : records) wipe_secret(record.password);
    }
  } wipe_all{records};

  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  PreparedBatch batch;
  std::map<std::string, std::size_t> positions;
  // For each prepared user, the record its password comes from (the last
  // row of its name).
  std::vector<std::size_t> sources;
  std::vector<std::string> invalid_names;
  std::size_t duplicates = 0;
  const bool wide = wide_name_mode();
  // First the cheap checks of every row: a batch that fails on a later row
  // costs no hashing.
  for (std::size_t index = 0; index < records.size(); ++index) {
    LinkedUserRecord& record = records[index];
    if (auto ok = deadline.check(); !ok) return std::unexpected(ok.error());
    if (!validate_account_name(record.username, wide)) {
      invalid_names.push_back(record.username);
      continue;
    }
    std::string key = derive_username_key(record.username);
    if (!record.password_encoded) return fail(PersistenceErrorKind::InvalidAccountInput);
    if (!is_acceptable_link_password(record.password) || record.level == kConsoleAccountLevel) {
      invalid_names.push_back(record.username);
      continue;
    }
    if (record.downloads < 0 || record.uploads < 0 || record.last_ipv4 < 0 || record.last_seen < 0 ||
        record.state_bits < 0 || record.created < 0) {
      return fail(PersistenceErrorKind::InvalidAccountInput);
    }
    PreparedUser user{record, key, {}, {}};
    wipe_secret(user.record.password);
    user.record.last_seen = std::min(user.record.last_seen, kMaxLinkLastSeen);
    if (auto found = positions.find(key); found != positions.end()) {
      batch.users[found->second] = std::move(user);
      sources[found->second] = index;
      ++duplicates;
    } else {
      positions.emplace(std::move(key), batch.users.size());
      batch.users.push_back(std::move(user));
      sources.push_back(index);
    }
  }

  // Then the passwords: the stored hash where the stored password is the
  // listed one, a new hash for the rest.
  std::vector<std::size_t> to_hash;
  {
    auto stored = StoredSecrets::open(database);
    if (!stored) return std::unexpected(std::move(stored.error()));
    for (std::size_t i = 0; i < batch.users.size(); ++i) {
      PreparedUser& user = batch.users[i];
      auto found = stored->matching(*cipher, user.key, records[sources[i]].password, hashing.kept);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        user.hash = std::move((*found)->hash);
        user.ciphertext = std::move((*found)->ciphertext);
      } else {
        to_hash.push_back(i);
      }
    }
  }
  std::mutex failure_mutex;
  std::optional<PersistenceError> failure;  // the first failure; guarded by failure_mutex
  std::atomic<bool> failed{false};
  runtime::fan_out_blocking(hashing.pool, hashing.width, to_hash.size(), [&](std::size_t n) {
    if (failed.load(std::memory_order_relaxed)) return;
    PreparedUser& user = batch.users[to_hash[n]];
    const std::string& password = records[sources[to_hash[n]]].password;
    auto made = [&]() -> PersistenceResult<void> {
      if (auto ok = deadline.check(); !ok) return ok;
      auto hash = hash_password(password);
      if (!hash) return std::unexpected(hash.error());
      auto sealed = encrypt_with_application_secret(*cipher, support::as_bytes(password));
      if (!sealed) return std::unexpected(sealed.error());
      user.hash = std::move(*hash);
      user.ciphertext = std::move(*sealed);
      if (hashing.kept != nullptr) hashing.kept->keep(user.key, LinkedHashCache::Entry{user.hash, user.ciphertext});
      return {};
    }();
    if (!made) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::move(made.error());
      failed = true;
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  batch.hashed = to_hash.size();
  if (!invalid_names.empty()) {
    std::string names;
    for (const auto& name : invalid_names) {
      if (!names.empty()) names += ',';
      names += observability::bounded_client_text(printable_name(name));
    }
    observability::write_event_line(
        "BRELLIX_SERVER_LINK_SYNC_DISCARDED code=8026 action=invalid-row count={} names={}\n", invalid_names.size(),
        names);
  }
  if (duplicates > 0) {
    observability::write_event_line("BRELLIX_SERVER_LINK_SYNC_DISCARDED code=8026 action=duplicate-row count={}\n",
                                    duplicates);
  }
  return batch;
}

// Nothing is deleted but the bans of the same user and address as a listed
// one, which the listed ban replaces.
PersistenceResult<void> apply_bans(Connection& c, const std::vector<LinkedBanRecord>& bans, const Deadline& deadline) {
  std::set<std::pair<std::string, std::string>> inserted;
  std::size_t invalid = 0;
  for (const auto& ban : bans) {
    if (auto ok = deadline.check(); !ok) return ok;
    if (ban.banned_at < 0 || ban.expires_at < 0 || ban.last_attempt < 0 || ban.tries < 0) {
      ++invalid;
      continue;
    }
    auto banned_at_utc = unix_seconds_to_utc_text(ban.banned_at);
    std::optional<std::string> expires_at_utc;
    bool times_valid = banned_at_utc.has_value();
    if (times_valid && ban.expires_at != 0) {
      auto text = unix_seconds_to_utc_text(ban.expires_at);
      times_valid = text.has_value();
      if (text) expires_at_utc = std::move(*text);
    }
    if (!times_valid) {
      ++invalid;
      continue;
    }
    std::string name = normalize_ban_key(ban.username.value_or(""), BanSide::Name);
    std::string address = normalize_ban_key(ban.ip_address.value_or(""), BanSide::Address);
    if (name == "*" && address == "*") continue;
    if (!inserted.emplace(name, address).second) continue;
    if (auto ok = run_statement(c,
                                "DELETE FROM ban_entries WHERE lower(COALESCE(username, '*')) = ?1 AND "
                                "lower(COALESCE(ip_address, '*')) = ?2",
                                name, address);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    auto id = new_account_id();
    if (!id) return std::unexpected(id.error());
    const std::span<const std::uint8_t> ban_id(*id);
    detail::StatementRun run(c);
    run("INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, expires_at_utc, reason) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        ban_id, name, address, *banned_at_utc, expires_at_utc, ban.reason.empty() ? std::string("n/a") : ban.reason);
    run("INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at, last_attempt, "
        "using_value, tries) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        ban_id, ban.admin.empty() ? std::string("?") : ban.admin, ban.banned_at, ban.expires_at, ban.last_attempt,
        ban.using_value, ban.tries);
    if (!run.ok()) return std::unexpected(run.error());
  }
  if (invalid > 0) {
    observability::write_event_line("BRELLIX_SERVER_LINK_SYNC_DISCARDED code=8024 action=invalid-row count={}\n",
                                    invalid);
  }
  return {};
}

PersistenceResult<void> write_users(Transaction& transaction, const PreparedBatch& batch, const std::set<Blob>& was_absent,
                                    const Deadline& deadline) {
  Connection& c = transaction.connection();
  for (const auto& user : batch.users) {
    if (auto ok = deadline.check(); !ok) return ok;
    const LinkedUserRecord& r = user.record;
    const std::optional<std::string> created_by = r.extended ? std::optional(r.created_by) : std::nullopt;
    const std::optional<std::string> last_set_by = r.extended ? std::optional(r.last_set_by) : std::nullopt;
    const std::optional<std::int64_t> created = r.extended ? std::optional(r.created) : std::nullopt;
    auto existing = find_user_id_by_key(c, user.key);
    if (!existing && !existing.error().is_no_row()) return std::unexpected(std::move(existing.error()));
    Blob id;
    if (existing) {
      id = std::move(*existing);
      if (was_absent.contains(id)) {
        if (auto ok = reset_account_for_reregistration(transaction, id, "server-link-sync"); !ok) return ok;
      }
      detail::StatementRun run(c);
      run("UPDATE users SET username = ?1, password_hash = ?2, password_kind = 'normal', level = "
          "?3, updated_at = ?4, created_by = COALESCE(?5, created_by) WHERE id = ?6",
          r.username, user.hash, r.level, r.last_seen, created_by, id);
      run("UPDATE user_link_sync SET password_ciphertext = ?1, credential_encoding = ?2, "
          "downloads = ?3, uploads = ?4, last_ipv4 = ?5, last_seen = ?6, state_bits = ?7, created "
          "= COALESCE(?8, created), created_by = COALESCE(?9, created_by), last_set_by = "
          "COALESCE(?10, last_set_by) WHERE user_id = ?11",
          user.ciphertext, std::string_view("slavanap_encoded"), r.downloads, r.uploads, r.last_ipv4, r.last_seen,
          r.state_bits, created, created_by, last_set_by, id);
      if (!run.ok()) return std::unexpected(run.error());
    } else {
      auto fresh = new_account_id();
      if (!fresh) return std::unexpected(fresh.error());
      id.assign(fresh->begin(), fresh->end());
      const std::string creator = r.extended ? r.created_by : std::string("server-link-sync");
      const std::string setter = r.extended ? r.last_set_by : std::string("server-link-sync");
      detail::StatementRun run(c);
      run("INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
          "password_kind, level, enabled, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, "
          "1, ?4, 'normal', ?5, 1, COALESCE(?6, unixepoch()), ?7, ?8)",
          id, r.username, user.key, user.hash, r.level, created, r.last_seen, creator);
      run("INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (?1, 'visible')", id);
      run("INSERT INTO user_link_sync (user_id, password_ciphertext, credential_encoding, "
          "downloads, uploads, last_ipv4, last_seen, state_bits, created, created_by, last_set_by) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, COALESCE(?9, unixepoch()), ?10, ?11)",
          id, user.ciphertext, std::string_view("slavanap_encoded"), r.downloads, r.uploads, r.last_ipv4, r.last_seen,
          r.state_bits, created, creator, setter);
      run("INSERT INTO registration_presence (user_id, present) VALUES (?1, 1)", id);
      if (!run.ok()) return std::unexpected(run.error());
      if (!points::create_point_account(c, id)) return fail(PersistenceErrorKind::PointInitialization);
    }
    if (auto ok = run_statement(c, "UPDATE registration_presence SET present = 1 WHERE user_id = ?1", id); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (r.point_balance) {
      if (auto ok = run_statement(c,
                                  "INSERT INTO point_accounts (user_id, balance, updated_at) VALUES (?1, ?2, "
                                  "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON CONFLICT(user_id) DO UPDATE SET balance "
                                  "= excluded.balance, updated_at = excluded.updated_at",
                                  id, *r.point_balance);
          !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
  }
  return {};
}

// Accounts the batch does not name stay as they are.
PersistenceResult<void> apply_users(Transaction& transaction, const PreparedBatch& batch, const Deadline& deadline) {
  Connection& c = transaction.connection();
  auto absent_statement = prepare_bound(c, "SELECT user_id FROM registration_presence WHERE present = 0");
  if (!absent_statement) return std::unexpected(std::move(absent_statement.error()));
  auto was_absent = read_absent_user_ids(*absent_statement);
  if (!was_absent) return std::unexpected(std::move(was_absent.error()));
  return write_users(transaction, batch, *was_absent, deadline);
}

}  // namespace

void LinkedHashCache::keep(const std::string& key, Entry entry) {
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return;
  auto [it, added] = entries_.insert_or_assign(key, std::move(entry));
  if (!added) return;
  order_.push_back(key);
  while (entries_.size() > capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<LinkedHashCache::Entry> LinkedHashCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void LinkedHashCache::forget(const PreparedLinkedUsers& stored) {
  std::lock_guard lock(mutex_);
  for (const auto& user : stored.users) entries_.erase(user.key);
  std::erase_if(order_, [&](const std::string& key) { return !entries_.contains(key); });
}

namespace {

// Each account's counters, which must name exactly one stored account.
PersistenceResult<void> store_transfer_counts(Connection& connection,
                                              const std::vector<LinkedTransferCounts>& transfer_counts) {
  for (const auto& counts : transfer_counts) {
    if (counts.downloads < 0 || counts.uploads < 0) return fail(PersistenceErrorKind::InvalidStoredAccount);
    if (auto ok = detail::expect_one_change(
            run_statement(connection, "UPDATE user_link_sync SET downloads = ?1, uploads = ?2 WHERE user_id = ?3",
                          counts.downloads, counts.uploads, std::span<const std::uint8_t>(counts.user_id)),
            PersistenceErrorKind::InvalidStoredAccount);
        !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace

PersistenceResult<PreparedLinkedUsers> prepare_linked_users(const MainDatabase& database,
                                                            std::vector<LinkedUserRecord> records,
                                                            runtime::SteadyTime deadline_at,
                                                            const runtime::Clock* clock,
                                                            const LinkedUserHashing& hashing) {
  const Deadline deadline(deadline_at, clock);
  if (auto ok = deadline.check(); !ok) return std::unexpected(ok.error());
  return prepare_users(database, records, deadline, hashing);
}

PersistenceResult<void> merge_linked_user_sync(const MainDatabase& database,
                                               const std::optional<std::vector<LinkedBanRecord>>& bans,
                                               const PreparedLinkedUsers* users, runtime::SteadyTime deadline_at,
                                               const runtime::Clock* clock,
                                               const std::vector<LinkedTransferCounts>& transfer_counts) {
  const Deadline deadline(deadline_at, clock);
  if (auto ok = deadline.check(); !ok) return ok;
  std::optional<AuthRevisionHold> hold;
  if (users) {
    auto taken = hold_auth_revision_clock(database);
    if (!taken) return std::unexpected(std::move(taken.error()));
    hold.emplace(std::move(*taken));
  }
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (bans) {
    if (auto ok = apply_bans(*connection, *bans, deadline); !ok) return ok;
  }
  if (users) {
    if (auto ok = apply_users(*transaction, *users, deadline); !ok) return ok;
  }
  if (auto ok = store_transfer_counts(*connection, transfer_counts); !ok) return ok;
  if (auto ok = deadline.check(); !ok) return ok;
  return commit_transaction(*transaction);
}

}  // namespace brellix::persistence
