// Registered accounts: the record the login, command and administration code
// see, the lookups the account operations share, the writers of the link copy
// of a password, and the login password check.
// An account is one row of `users` with one row each of
// `registration_presence`, `user_state` and `user_link_sync`; it is
// registered while `registration_presence.present` is 1.
// Every operation is synchronous: call it on the blocking pool. The two that
// take a MainDatabase open their own connection; the rest run on the
// caller's connection, normally inside its write transaction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/main_database.h"
#include "persistence/row_readers.h"

namespace brellix::persistence {

using AccountId = std::span<const std::uint8_t>;
inline constexpr std::size_t kAccountIdSize = 16;

struct RegisteredAccount {
  std::int64_t level = 0;
  std::string username;
  Blob id;
  std::int64_t state_bits = 0;
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
  bool wallop_hidden = false;
  bool operator==(const RegisteredAccount&) const = default;
};

enum class LoginPasswordCheck : std::uint8_t { Mismatch, Match, PasswordUnset };

// The account row as link synchronisation reads it, checks not yet applied.
using LinkSyncAccount = LinkedAccountRow;

struct LinkSyncAccountByKey {
  LinkSyncAccount account;
  std::int64_t present = 0;
};

struct RegistrationState {
  Blob id;
  std::int64_t present = 0;
  std::int64_t level = 0;
  std::string password_kind;
};

struct PasswordCredential {
  std::string password_hash;
  std::string password_kind;
  std::string credential_encoding;
};

// None for an unknown or removed account. A stored row that breaks a rule
// fails (InvalidSchema, InvalidWallopPreference, InvalidStoredAccount).
PersistenceResult<std::optional<RegisteredAccount>> find_registered_user_by_key(const MainDatabase& database,
                                                                                std::string_view key);

// Mismatch also for a missing or removed account. PasswordUnset: no match,
// and the account has no password at all.
PersistenceResult<LoginPasswordCheck> verify_login_password(const MainDatabase& database, AccountId user_id,
                                                            std::string_view password);

// Single-row lookups on the caller's connection: no row is Storage holding
// the NoRow condition (PersistenceError::is_no_row), which callers treat as
// absent.
PersistenceResult<Blob> find_user_id_by_key(Connection& connection, std::string_view key);
PersistenceResult<RegistrationState> read_registration_state_by_key(Connection& connection, std::string_view key);
PersistenceResult<LinkSyncAccountByKey> read_link_sync_account_by_key(Connection& connection, std::string_view key);
PersistenceResult<PasswordCredential> read_password_credential(Connection& connection, AccountId user_id);
PersistenceResult<std::string> read_recovery_email_address(Connection& connection, AccountId user_id);

// Registered accounts only; none or one row.
PersistenceResult<std::vector<LinkSyncAccount>> read_link_sync_account_by_id(Connection& connection, AccountId user_id);

// Stores the encrypted link copy of a password with its encoding and moves
// `last_seen` forward by at least one. InvalidSchema unless one row changed.
PersistenceResult<void> store_link_credential(Connection& connection, AccountId user_id,
                                              std::optional<std::span<const std::uint8_t>> ciphertext, bool encoded,
                                              std::string_view last_set_by);

// The store step of a password change: the new hash with kind "normal"
// (AccountNotFound unless one row changed), then the raw link copy set by
// "password-reset".
PersistenceResult<void> store_password_reset(Connection& connection, AccountId user_id, std::string_view new_hash,
                                             std::span<const std::uint8_t> new_ciphertext);

// "slavanap_encoded" true, "raw" false, anything else InvalidStoredAccount.
PersistenceResult<bool> parse_credential_encoding(std::string_view text);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case for 16 bytes; the
// plain lower-case hexadecimal text for any other length.
std::string account_id_text(std::span<const std::uint8_t> id);

// 16 random bytes with the UUID version-4 and variant bits; Storage when the
// system random source fails.
PersistenceResult<std::array<std::uint8_t, 16>> new_account_id();

// InvalidStoredAccount unless the identifier is 16 bytes.
PersistenceResult<void> check_account_id(std::span<const std::uint8_t> id);

// The password bytes a client typed, as the stored hash of an account of
// this encoding was made: encoded when `encoded`, else a copy.
std::string credential_for_verification(std::string_view password, bool encoded);

}  // namespace brellix::persistence
