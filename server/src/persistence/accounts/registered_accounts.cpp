#include "persistence/accounts/registered_accounts.h"

#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/statement_helpers.h"
#include "support/crypto.h"

namespace brellix::persistence {

using detail::fail;
using detail::prepare_bound;
using detail::step_first_row;

namespace {

constexpr std::string_view kLinkSyncColumns =
    "users.id, users.username, user_link_sync.password_ciphertext, users.password_kind, "
    "user_link_sync.credential_encoding, users.level, user_link_sync.downloads, user_link_sync.uploads, "
    "user_link_sync.last_ipv4, user_link_sync.last_seen, user_link_sync.state_bits, user_link_sync.created, "
    "user_link_sync.created_by, user_link_sync.last_set_by";

}  // namespace

PersistenceResult<bool> parse_credential_encoding(std::string_view text) {
  if (text == "slavanap_encoded") return true;
  if (text == "raw") return false;
  return fail(PersistenceErrorKind::InvalidStoredAccount);
}

std::string account_id_text(std::span<const std::uint8_t> id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id.size() == kAccountIdSize && (i == 4 || i == 6 || i == 8 || i == 10)) text += '-';
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0x0f];
  }
  return text;
}

PersistenceResult<std::array<std::uint8_t, 16>> new_account_id() {
  std::array<std::uint8_t, 16> id{};
  if (!support::fill_random(id)) {
    return std::unexpected(
        PersistenceError::from(SqliteError{SqliteErrorKind::Sqlite, 0, "random source unavailable"}));
  }
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

PersistenceResult<void> check_account_id(std::span<const std::uint8_t> id) {
  if (id.size() != kAccountIdSize) return fail(PersistenceErrorKind::InvalidStoredAccount);
  return {};
}

std::string credential_for_verification(std::string_view password, bool encoded) {
  return encoded ? slavanap_encode_password(password) : std::string(password);
}

const CachedStatement kRegisteredUserByKey{
    "SELECT users.id, users.username, users.username_key_version, users.level, "
    "user_state.generic_wallop_preference, user_link_sync.downloads, user_link_sync.uploads, "
    "user_link_sync.state_bits FROM users JOIN registration_presence ON registration_presence.user_id = users.id "
    "LEFT JOIN user_state ON user_state.user_id = users.id LEFT JOIN user_link_sync ON user_link_sync.user_id = "
    "users.id WHERE users.username_key = ?1 AND registration_presence.present = 1"};

PersistenceResult<std::optional<RegisteredAccount>> find_registered_user_by_key(const MainDatabase& database,
                                                                                std::string_view key) {
  // A lease of the service's verified connections with its cached statement:
  // commands look accounts up at every search and transfer request.
  auto lease = lease_main_connection(database);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto statement = detail::cached_bound(*lease, kRegisteredUserByKey, key);
  if (!statement) return std::unexpected(std::move(statement.error()));
  detail::ResetAtEnd reset_at_end{*statement};
  auto row = detail::step_row(**statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;

  auto id = lift((*statement)->column_blob(0));
  auto username = lift((*statement)->column_text(1));
  auto key_version = lift((*statement)->column_int64(2));
  auto level = lift((*statement)->column_int64(3));
  auto wallop = lift((*statement)->column_optional_text(4));
  auto downloads = lift((*statement)->column_optional_int64(5));
  auto uploads = lift((*statement)->column_optional_int64(6));
  auto state_bits = lift((*statement)->column_optional_int64(7));
  for (const PersistenceError* error :
       {id ? nullptr : &id.error(), username ? nullptr : &username.error(),
        key_version ? nullptr : &key_version.error(), level ? nullptr : &level.error(),
        wallop ? nullptr : &wallop.error(), downloads ? nullptr : &downloads.error(),
        uploads ? nullptr : &uploads.error(), state_bits ? nullptr : &state_bits.error()}) {
    if (error) return std::unexpected(*error);
  }
  if (*key_version != 1) return fail(PersistenceErrorKind::InvalidSchema);
  if (!wallop->has_value() || (**wallop != "visible" && **wallop != "hidden")) {
    return fail(PersistenceErrorKind::InvalidWallopPreference);
  }
  if (auto ok = check_account_id(*id); !ok) return std::unexpected(ok.error());
  if (*level < 0 || *level > 5) return fail(PersistenceErrorKind::InvalidStoredAccount);
  if (!downloads->has_value() || !uploads->has_value() || !state_bits->has_value()) {
    return fail(PersistenceErrorKind::InvalidStoredAccount);
  }
  if (**downloads < 0 || **uploads < 0 || **state_bits < 0) return fail(PersistenceErrorKind::InvalidSchema);
  return RegisteredAccount{*level,    std::move(*username), std::move(*id), **state_bits, **downloads,
                           **uploads, **wallop == "hidden"};
}

PersistenceResult<LoginPasswordCheck> verify_login_password(const MainDatabase& database, AccountId user_id,
                                                            std::string_view password) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto credential = read_password_credential(*connection, user_id);
  if (!credential) {
    if (credential.error().is_no_row()) return LoginPasswordCheck::Mismatch;
    return std::unexpected(std::move(credential.error()));
  }
  auto encoded = parse_credential_encoding(credential->credential_encoding);
  if (!encoded) return std::unexpected(encoded.error());
  if (auto kind = parse_password_kind(credential->password_kind, *encoded); !kind) return std::unexpected(kind.error());
  // A generated password is always raw, so only a normal encoded account
  // checks the encoded credential.
  WipedText candidate(credential_for_verification(password, *encoded));
  auto matched = verify_password_hash(credential->password_hash, *candidate);
  if (!matched) return std::unexpected(matched.error());
  if (*matched) return LoginPasswordCheck::Match;
  auto unset = matches_empty_encoded_password(credential->password_hash, *encoded);
  if (!unset) return std::unexpected(unset.error());
  return *unset ? LoginPasswordCheck::PasswordUnset : LoginPasswordCheck::Mismatch;
}

PersistenceResult<Blob> find_user_id_by_key(Connection& connection, std::string_view key) {
  auto statement = prepare_bound(connection, "SELECT id FROM users WHERE username_key = ?1", key);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto row = step_first_row(*statement); !row) return std::unexpected(std::move(row.error()));
  return lift(statement->column_blob(0));
}

PersistenceResult<RegistrationState> read_registration_state_by_key(Connection& connection, std::string_view key) {
  auto statement =
      prepare_bound(connection,
                    "SELECT users.id, registration_presence.present, users.level, users.password_kind FROM users JOIN "
                    "registration_presence ON registration_presence.user_id = users.id WHERE users.username_key = ?1",
                    key);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto row = step_first_row(*statement); !row) return std::unexpected(std::move(row.error()));
  RegistrationState state;
  auto id = lift(statement->column_blob(0));
  auto present = lift(statement->column_int64(1));
  auto level = lift(statement->column_int64(2));
  auto kind = lift(statement->column_text(3));
  if (!id) return std::unexpected(std::move(id.error()));
  if (!present) return std::unexpected(std::move(present.error()));
  if (!level) return std::unexpected(std::move(level.error()));
  if (!kind) return std::unexpected(std::move(kind.error()));
  return RegistrationState{std::move(*id), *present, *level, std::move(*kind)};
}

PersistenceResult<LinkSyncAccountByKey> read_link_sync_account_by_key(Connection& connection, std::string_view key) {
  const std::string sql = "SELECT " + std::string(kLinkSyncColumns) +
                          ", registration_presence.present FROM users JOIN user_link_sync ON user_link_sync.user_id "
                          "= users.id JOIN registration_presence ON registration_presence.user_id = users.id WHERE "
                          "users.username_key = ?1";
  auto statement = prepare_bound(connection, sql, key);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto row = step_first_row(*statement); !row) return std::unexpected(std::move(row.error()));
  LinkSyncAccountByKey out;
  LinkSyncAccount& a = out.account;
  SqliteResult<void> ok;
  const auto read = [&](auto& field, auto value) {
    if (!ok) return;
    if (!value) {
      ok = std::unexpected(std::move(value.error()));
      return;
    }
    field = std::move(*value);
  };
  const Statement& s = *statement;
  read(a.id, s.column_blob(0));
  read(a.username, s.column_text(1));
  read(a.password_ciphertext, s.column_optional_blob(2));
  read(a.password_kind, s.column_text(3));
  read(a.credential_encoding, s.column_text(4));
  read(a.level, s.column_int64(5));
  read(a.downloads, s.column_int64(6));
  read(a.uploads, s.column_int64(7));
  read(a.last_ipv4, s.column_int64(8));
  read(a.last_seen, s.column_int64(9));
  read(a.state_bits, s.column_int64(10));
  read(a.created, s.column_int64(11));
  read(a.created_by, s.column_text(12));
  read(a.last_set_by, s.column_text(13));
  read(out.present, s.column_int64(14));
  if (!ok) return std::unexpected(PersistenceError::from(std::move(ok.error())));
  return out;
}

PersistenceResult<std::vector<LinkSyncAccount>> read_link_sync_account_by_id(Connection& connection,
                                                                             AccountId user_id) {
  const std::string sql = "SELECT " + std::string(kLinkSyncColumns) +
                          " FROM users JOIN registration_presence ON registration_presence.user_id = users.id JOIN "
                          "user_link_sync ON user_link_sync.user_id = users.id WHERE registration_presence.present = "
                          "1 AND users.id = ?1";
  auto statement = prepare_bound(connection, sql, user_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return read_linked_account_rows(*statement);
}

PersistenceResult<PasswordCredential> read_password_credential(Connection& connection, AccountId user_id) {
  auto statement = prepare_bound(
      connection,
      "SELECT users.password_hash, users.password_kind, user_link_sync.credential_encoding FROM users JOIN "
      "registration_presence ON registration_presence.user_id = users.id JOIN user_link_sync ON "
      "user_link_sync.user_id = users.id WHERE users.id = ?1 AND registration_presence.present = 1",
      user_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto row = step_first_row(*statement); !row) return std::unexpected(std::move(row.error()));
  auto hash = lift(statement->column_text(0));
  auto kind = lift(statement->column_text(1));
  auto encoding = lift(statement->column_text(2));
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  return PasswordCredential{std::move(*hash), std::move(*kind), std::move(*encoding)};
}

PersistenceResult<std::string> read_recovery_email_address(Connection& connection, AccountId user_id) {
  auto statement = prepare_bound(connection, "SELECT address FROM account_recovery_emails WHERE user_id = ?1", user_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto row = step_first_row(*statement); !row) return std::unexpected(std::move(row.error()));
  return lift(statement->column_text(0));
}

PersistenceResult<void> store_link_credential(Connection& connection, AccountId user_id,
                                              std::optional<std::span<const std::uint8_t>> ciphertext, bool encoded,
                                              std::string_view last_set_by) {
  return detail::expect_one_change(
      detail::run_statement(connection,
                            "UPDATE user_link_sync SET password_ciphertext = ?1, credential_encoding = ?2, "
                            "last_set_by = ?3, last_seen = MAX(unixepoch(), last_seen + 1) WHERE user_id = ?4",
                            ciphertext, std::string_view(encoded ? "slavanap_encoded" : "raw"), last_set_by, user_id),
      PersistenceErrorKind::InvalidSchema);
}

PersistenceResult<void> store_password_reset(Connection& connection, AccountId user_id, std::string_view new_hash,
                                             std::span<const std::uint8_t> new_ciphertext) {
  if (auto ok = detail::expect_one_change(
          detail::run_statement(connection,
                                "UPDATE users SET password_hash = ?1, password_kind = 'normal', updated_at = "
                                "unixepoch() WHERE id = ?2",
                                new_hash, user_id),
          PersistenceErrorKind::AccountNotFound);
      !ok) {
    return ok;
  }
  return store_link_credential(connection, user_id, new_ciphertext, /*encoded=*/false, "password-reset");
}

}  // namespace brellix::persistence
