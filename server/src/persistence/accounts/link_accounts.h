// Link-synchronised account records: one registered account received from a
// linked server, created or updated by its version stamp
// (`user_link_sync.last_seen`, the larger one is newer); the match of a
// credential received over a link; and the administration's password set and
// clear, which raise the stamp so the local change wins over older link data.
// Writers run under the authentication revision guard. Synchronous; each
// operation opens its own connection: call them on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "persistence/accounts/registered_accounts.h"
#include "persistence/main_database.h"

namespace brellix::persistence {

// One account as linked servers exchange it. `password` is the
// slavanap-encoded credential.
struct LinkedUserRecord {
  std::optional<std::int64_t> point_balance;
  std::int64_t level = 0;
  std::string username;
  std::string password;
  std::string created_by;
  std::string last_set_by;
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
  std::int64_t last_ipv4 = 0;
  std::int64_t last_seen = 0;
  std::int64_t state_bits = 0;
  std::int64_t created = 0;
  bool password_encoded = false;
  bool extended = false;
  bool operator==(const LinkedUserRecord&) const = default;
};

struct LinkRegistrationOutcome {
  std::optional<LinkedUserRecord> record;  // what the linked servers should learn
  bool account_exists = false;
  std::array<std::uint8_t, 16> user_id{};  // meaningful when account_exists
  bool credential_agrees = false;
  bool peer_current = false;
  bool credential_replaced = false;
};

// The largest `last_seen` stored from a link record: the last second of the
// year 9999. A received stamp above it is stored as this value, so that the
// local "last_seen + 1" of a later password change can never leave the
// integer range.
inline constexpr std::int64_t kMaxLinkLastSeen = 253'402'300'799;

// Creates, registers again or updates one account from a linked server, in
// the process-wide name mode. A plain user (level 1, not muzzled) without a
// registered local account is created only with `force`.
PersistenceResult<LinkRegistrationOutcome> register_link_synced_account(const MainDatabase& database,
                                                                        LinkedUserRecord record, bool force);

// The registered account of that name whose stored credential, in
// slavanap-encoded form, equals `credential`; none otherwise.
PersistenceResult<std::optional<std::array<std::uint8_t, 16>>> match_link_credential(const MainDatabase& database,
                                                                                     std::string_view username,
                                                                                     std::string_view credential);

// InvalidPassword unless 1 to 1,024 bytes of UTF-8 without control
// characters; stores a raw credential.
PersistenceResult<void> set_account_password(const MainDatabase& database, AccountId user_id,
                                             std::string_view new_password, std::string_view last_set_by);
// Stores the encoded empty password: the account then has no password.
PersistenceResult<void> clear_account_password(const MainDatabase& database, AccountId user_id,
                                               std::string_view last_set_by);
// The storing step of the two above: hash, link copy, stamp, and the end of a
// pending reissue, in one guarded transaction.
PersistenceResult<void> store_password_hash(const MainDatabase& database, AccountId user_id,
                                            std::string_view password_hash, std::span<const std::uint8_t> ciphertext,
                                            bool encoded, std::string_view last_set_by);

// A link password: valid UTF-8, 1 to 1,024 bytes, no control character.
bool is_acceptable_link_password(std::string_view password);

}  // namespace brellix::persistence
