#include "persistence/accounts/link_accounts.h"

#include <algorithm>

#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/auth_guard.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/registration.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/change_observers.h"
#include "points/accounts/point_accounts.h"
#include "support/crypto.h"

namespace brellix::persistence {

using detail::fail;
using detail::prepare_bound;
using detail::run_statement;

namespace {

constexpr std::size_t kMaxPasswordBytes = 1024;

// Wipes the received credential when the call ends, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() { wipe_secret(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

std::string text_of_bytes(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct SealedCredential {
  std::string hash;
  std::vector<std::uint8_t> ciphertext;
};

PersistenceResult<SealedCredential> seal(const ApplicationCipher& cipher, std::string_view password) {
  auto hash = hash_password(password);
  if (!hash) return std::unexpected(hash.error());
  auto sealed = encrypt_with_application_secret(cipher, support::as_bytes(password));
  if (!sealed) return std::unexpected(sealed.error());
  return SealedCredential{std::move(*hash), std::move(*sealed)};
}

std::array<std::uint8_t, 16> to_id(const Blob& id) {
  std::array<std::uint8_t, 16> out{};
  std::copy_n(id.begin(), std::min(id.size(), out.size()), out.begin());
  return out;
}

// The checks on a peer's record before anything is read; a last-seen time
// past the limit is cut to it.
PersistenceResult<void> check_link_record(LinkedUserRecord& record) {
  if (auto ok = validate_account_name(record.username, wide_name_mode()); !ok) return std::unexpected(ok.error());
  if (!record.password_encoded) return fail(PersistenceErrorKind::InvalidAccountInput);
  if (!is_acceptable_link_password(record.password)) return fail(PersistenceErrorKind::InvalidPassword);
  if (record.downloads < 0 || record.uploads < 0 || record.last_ipv4 < 0 || record.last_seen < 0 ||
      record.state_bits < 0) {
    return fail(PersistenceErrorKind::InvalidAccountInput);
  }
  record.last_seen = std::min(record.last_seen, kMaxLinkLastSeen);
  return {};
}

// A new account with its state, link-sync, presence and point rows; answers
// its id.
PersistenceResult<std::array<std::uint8_t, 16>> insert_link_account(Connection& c, const std::string& key,
                                                                    const LinkedUserRecord& r,
                                                                    const SealedCredential& sealed) {
  auto fresh = new_account_id();
  if (!fresh) return std::unexpected(fresh.error());
  const std::array<std::uint8_t, 16> id = *fresh;
  const std::span<const std::uint8_t> bound(id);
  detail::StatementRun run(c);
  run("INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
      "password_kind, level, enabled, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, "
      "1, ?4, 'normal', ?5, 1, 0, ?6, '')",
      bound, r.username, key, sealed.hash, r.level, r.last_seen);
  run("INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (?1, 'visible')", bound);
  run("INSERT INTO user_link_sync (user_id, password_ciphertext, credential_encoding, "
      "downloads, uploads, last_ipv4, last_seen, state_bits, created, created_by, last_set_by) "
      "VALUES (?1, ?2, 'slavanap_encoded', ?3, ?4, ?5, ?6, ?7, 0, '', '')",
      bound, sealed.ciphertext, r.downloads, r.uploads, r.last_ipv4, r.last_seen, r.state_bits);
  run("INSERT INTO registration_presence (user_id, present) VALUES (?1, 1)", bound);
  if (!run.ok()) return std::unexpected(run.error());
  if (!points::create_point_account(c, bound)) return fail(PersistenceErrorKind::PointInitialization);
  return id;
}

// An unregistered account's rows take the peer's record again; answers its
// id.
PersistenceResult<std::array<std::uint8_t, 16>> reregister_link_account(Transaction& transaction, Connection& c,
                                                                        const LinkSyncAccount& stored,
                                                                        const LinkedUserRecord& r,
                                                                        const SealedCredential& sealed) {
  if (auto ok = check_account_id(stored.id); !ok) return std::unexpected(ok.error());
  const std::array<std::uint8_t, 16> id = to_id(stored.id);
  const std::span<const std::uint8_t> bound(id);
  if (auto ok = reset_account_for_reregistration(transaction, bound, ""); !ok) return std::unexpected(ok.error());
  detail::StatementRun run(c);
  run("UPDATE users SET username = ?1, password_hash = ?2, password_kind = 'normal', level = "
      "?3, enabled = 1, created_at = 0, updated_at = ?4, created_by = '' WHERE id = ?5",
      r.username, sealed.hash, r.level, r.last_seen, bound);
  run("UPDATE user_link_sync SET password_ciphertext = ?1, credential_encoding = "
      "'slavanap_encoded', downloads = ?2, uploads = ?3, last_ipv4 = ?4, last_seen = ?5, "
      "state_bits = ?6, created = 0, created_by = '', last_set_by = '' WHERE user_id = ?7",
      sealed.ciphertext, r.downloads, r.uploads, r.last_ipv4, r.last_seen, r.state_bits, bound);
  run("UPDATE registration_presence SET present = 1 WHERE user_id = ?1", bound);
  if (!run.ok()) return std::unexpected(run.error());
  return id;
}

// No registered account under the name: a plain user's record is taken as
// current without a row unless `force`; any other is stored, over the
// unregistered account's rows when there are some.
PersistenceResult<LinkRegistrationOutcome> register_absent_account(
    Transaction& transaction, Connection& c, const ApplicationCipher& cipher, const std::string& key,
    const LinkedUserRecord& r, const PersistenceResult<LinkSyncAccountByKey>& stored, bool force) {
  LinkRegistrationOutcome outcome;
  const bool plain_user = (r.state_bits & kMuzzledBit) == 0 && r.level == 1;
  if (plain_user && !force) {
    if (auto ok = commit_transaction(transaction); !ok) return std::unexpected(std::move(ok.error()));
    outcome.credential_agrees = outcome.peer_current = true;
    return outcome;
  }
  auto sealed = seal(cipher, r.password);
  if (!sealed) return std::unexpected(sealed.error());
  auto id = stored ? reregister_link_account(transaction, c, stored->account, r, *sealed)
                   : insert_link_account(c, key, r, *sealed);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto ok = commit_transaction(transaction); !ok) return std::unexpected(std::move(ok.error()));
  outcome.account_exists = true;
  outcome.user_id = *id;
  outcome.credential_agrees = outcome.peer_current = true;
  return outcome;
}

// The registered account's credential as the link carries it, decrypted.
PersistenceResult<void> read_stored_credential(const ApplicationCipher& cipher, const LinkSyncAccount& a,
                                               std::string& credential) {
  auto encoded = parse_credential_encoding(a.credential_encoding);
  if (!encoded) return std::unexpected(encoded.error());
  if (auto kind = parse_password_kind(a.password_kind, *encoded); !kind) return std::unexpected(kind.error());
  if (!a.password_ciphertext) return fail(PersistenceErrorKind::InvalidStoredAccount);
  if (auto ok = check_account_id(a.id); !ok) return std::unexpected(ok.error());
  auto plain = decrypt_with_application_secret(cipher, *a.password_ciphertext);
  if (!plain) return std::unexpected(plain.error());
  WipedText plain_text(text_of_bytes(*plain));
  wipe_secret(*plain);
  credential = encoded_credential_text(*plain_text, *encoded);
  return {};
}

// The stored account is newer than the peer's record: it goes back to the
// caller, credential and all.
PersistenceResult<LinkedUserRecord> newer_stored_record(const LinkSyncAccount& a, const std::string& credential) {
  if (a.level < 0 || a.level > 5) return fail(PersistenceErrorKind::InvalidStoredAccount);
  if (a.downloads < 0 || a.uploads < 0 || a.last_ipv4 < 0 || a.state_bits < 0 || a.created < 0) {
    return fail(PersistenceErrorKind::InvalidSchema);
  }
  LinkedUserRecord newer;
  newer.level = a.level;
  newer.username = a.username;
  newer.password = credential;
  newer.created_by = a.created_by;
  newer.last_set_by = a.last_set_by;
  newer.downloads = a.downloads;
  newer.uploads = a.uploads;
  newer.last_ipv4 = a.last_ipv4;
  newer.last_seen = a.last_seen;
  newer.state_bits = a.state_bits;
  newer.created = a.created;
  newer.password_encoded = true;
  return newer;
}

// The peer's newer record over the registered account's rows; its
// credential too unless `keep_credential`.
PersistenceResult<void> update_registered_account(Connection& c, const ApplicationCipher& cipher,
                                                  std::span<const std::uint8_t> bound, const LinkedUserRecord& r,
                                                  bool keep_credential) {
  detail::StatementRun run(c);
  if (keep_credential) {
    run("UPDATE users SET username = ?1, level = ?2, updated_at = ?3 WHERE id = ?4", r.username, r.level,
        r.last_seen, bound);
    run("UPDATE user_link_sync SET downloads = ?1, uploads = ?2, last_ipv4 = ?3, last_seen = ?4, "
        "state_bits = ?5, created = 0, created_by = '', last_set_by = '' WHERE user_id = ?6",
        r.downloads, r.uploads, r.last_ipv4, r.last_seen, r.state_bits, bound);
  } else {
    auto sealed = seal(cipher, r.password);
    if (!sealed) return std::unexpected(sealed.error());
    run("UPDATE users SET username = ?1, password_hash = ?2, password_kind = 'normal', level = ?3, "
        "updated_at = ?4, created_by = '' WHERE id = ?5",
        r.username, sealed->hash, r.level, r.last_seen, bound);
    run("UPDATE user_link_sync SET password_ciphertext = ?1, credential_encoding = "
        "'slavanap_encoded', downloads = ?2, uploads = ?3, last_ipv4 = ?4, last_seen = ?5, "
        "state_bits = ?6, created = 0, created_by = '', last_set_by = '' WHERE user_id = ?7",
        sealed->ciphertext, r.downloads, r.uploads, r.last_ipv4, r.last_seen, r.state_bits, bound);
  }
  if (!run.ok()) return std::unexpected(run.error());
  return {};
}

}  // namespace

bool is_acceptable_link_password(std::string_view password) {
  return !password.empty() && password.size() <= kMaxPasswordBytes && has_no_control_characters(password);
}

PersistenceResult<LinkRegistrationOutcome> register_link_synced_account(const MainDatabase& database,
                                                                        LinkedUserRecord record, bool force) {
  WipeOnExit wipe(record.password);
  if (auto ok = check_link_record(record); !ok) return std::unexpected(ok.error());
  const std::string key = derive_username_key(record.username);
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());

  auto hold = hold_auth_revision_clock(database);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = *connection;
  auto transaction = Transaction::begin(c, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto stored = read_link_sync_account_by_key(c, key);
  if (!stored && !stored.error().is_no_row()) return std::unexpected(std::move(stored.error()));
  const auto& r = record;
  if (!stored || stored->present != 1) return register_absent_account(*transaction, c, *cipher, key, r, stored, force);

  // A registered account: compare version stamps and credentials.
  const LinkSyncAccount& a = stored->account;
  std::string stored_credential;
  WipeOnExit wipe_stored(stored_credential);
  if (auto ok = read_stored_credential(*cipher, a, stored_credential); !ok) return std::unexpected(ok.error());
  const bool agrees = stored_credential == r.password;
  if (a.last_seen < 0) return fail(PersistenceErrorKind::InvalidSchema);
  LinkRegistrationOutcome outcome;
  outcome.account_exists = true;
  outcome.user_id = to_id(a.id);

  if (r.last_seen < a.last_seen) {
    auto newer = newer_stored_record(a, stored_credential);
    if (!newer) return std::unexpected(newer.error());
    if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
    outcome.record = std::move(*newer);
    return outcome;
  }
  if (r.last_seen == a.last_seen) {
    if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
    outcome.credential_agrees = outcome.peer_current = agrees;
    return outcome;
  }
  const std::span<const std::uint8_t> bound(outcome.user_id);
  if (auto ok = update_registered_account(c, *cipher, bound, r, agrees); !ok) return std::unexpected(ok.error());
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
  outcome.peer_current = true;
  if (agrees) {
    outcome.credential_agrees = true;
  } else {
    outcome.credential_replaced = true;
    outcome.record = record;  // the copy goes to the caller; the original is wiped
  }
  return outcome;
}

PersistenceResult<std::optional<std::array<std::uint8_t, 16>>> match_link_credential(const MainDatabase& database,
                                                                                     std::string_view username,
                                                                                     std::string_view credential) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(
      *connection,
      "SELECT users.id, user_link_sync.password_ciphertext, user_link_sync.credential_encoding FROM users JOIN "
      "user_link_sync ON user_link_sync.user_id = users.id JOIN registration_presence ON "
      "registration_presence.user_id = users.id WHERE users.username_key = ?1 AND registration_presence.present = 1",
      derive_username_key(username));
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto id = lift(statement->column_blob(0));
  auto ciphertext = lift(statement->column_optional_blob(1));
  auto encoding = lift(statement->column_text(2));
  if (!id) return std::unexpected(std::move(id.error()));
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  if (!ciphertext->has_value()) return std::nullopt;
  auto encoded = parse_credential_encoding(*encoding);
  if (!encoded) return std::unexpected(encoded.error());
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  const auto& stored = **ciphertext;
  if (stored.size() < 12) return fail(PersistenceErrorKind::InvalidCiphertext);
  auto plain = decrypt_aes_gcm(*cipher, std::span(stored).first(12), std::span(stored).subspan(12));
  if (!plain) return fail(PersistenceErrorKind::InvalidCiphertext);
  WipedText plain_text(text_of_bytes(*plain));
  wipe_secret(*plain);
  WipedText formed(encoded_credential_text(*plain_text, *encoded));
  if (*formed != credential) return std::nullopt;
  if (auto ok = check_account_id(*id); !ok) return std::unexpected(ok.error());
  return to_id(*id);
}

PersistenceResult<void> set_account_password(const MainDatabase& database, AccountId user_id,
                                             std::string_view new_password, std::string_view last_set_by) {
  if (!is_acceptable_link_password(new_password)) return fail(PersistenceErrorKind::InvalidPassword);
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  auto sealed = seal(*cipher, new_password);
  if (!sealed) return std::unexpected(sealed.error());
  return store_password_hash(database, user_id, sealed->hash, sealed->ciphertext, /*encoded=*/false, last_set_by);
}

PersistenceResult<void> clear_account_password(const MainDatabase& database, AccountId user_id,
                                               std::string_view last_set_by) {
  const std::string empty = slavanap_encode_password("");
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  auto sealed = seal(*cipher, empty);
  if (!sealed) return std::unexpected(sealed.error());
  return store_password_hash(database, user_id, sealed->hash, sealed->ciphertext, /*encoded=*/true, last_set_by);
}

PersistenceResult<void> store_password_hash(const MainDatabase& database, AccountId user_id,
                                            std::string_view password_hash, std::span<const std::uint8_t> ciphertext,
                                            bool encoded, std::string_view last_set_by) {
  if (last_set_by.empty() || !has_no_control_characters(last_set_by)) {
    return fail(PersistenceErrorKind::InvalidAccountInput);
  }
  auto hold = hold_auth_revision_clock(database);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ok = require_registered_account(*connection, user_id); !ok) return ok;
  if (auto ok = detail::expect_one_change(
          run_statement(*connection,
                        "UPDATE users SET password_hash = ?1, password_kind = 'normal', updated_at = unixepoch() "
                        "WHERE id = ?2",
                        password_hash, user_id),
          PersistenceErrorKind::AccountNotFound);
      !ok) {
    return ok;
  }
  if (auto ok = store_link_credential(*connection, user_id, ciphertext, encoded, last_set_by); !ok) return ok;
  if (auto ok = run_statement(*connection, "DELETE FROM password_reissue_pending WHERE user_id = ?1", user_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto committed = commit_transaction(*transaction);
  if (committed) account_changed(database, user_id);
  return committed;
}

}  // namespace brellix::persistence
