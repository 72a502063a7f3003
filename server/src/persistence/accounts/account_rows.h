// Checks of stored account credentials, the text form of Unix times in the
// ban table, the validity of link ban records, the IPv6 ban-pattern test and
// the reset of a removed account that is registered again.
// All but the reset are pure; the reset runs in the caller's transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

// true when the password matches the stored PHC string (argon2id, argon2i or
// argon2d); InvalidStoredAccount when the string does not parse. Any other
// failure to verify is false.
PersistenceResult<bool> verify_password_hash(std::string_view stored_phc, std::string_view password);

// "normal" always; "generated" only for a raw credential.
PersistenceResult<void> parse_password_kind(std::string_view stored_kind, bool slavanap_encoded);

// The text unchanged when already encoded, else its slavanap encoding.
std::string encoded_credential_text(std::string_view credential, bool already_encoded);

// "1970-01-01T00:00:00Z"; years -9999 to 9999, else InvalidAccountInput.
PersistenceResult<std::string> unix_seconds_to_utc_text(std::int64_t seconds);

struct LinkBanTimes {
  std::int64_t banned_at = 0;
  std::int64_t expires_at = 0;  // 0: no expiry
  std::int64_t last_attempt = 0;
  std::int64_t tries = 0;
};
bool has_valid_sync_times(const LinkBanTimes& record);

// Whether a ban target names an IPv6 pattern rather than a plain address.
bool is_ipv6_ban_pattern(std::string_view target);

// Resets the rows of an account that is registered again: kind, enabled,
// creation stamp, Wallop preference, link counters, friend mark, recovery
// rows, online rate and a fresh point account. The caller's transaction
// must be open; any failure leaves it to be rolled back.
PersistenceResult<void> reset_account_for_reregistration(Transaction& transaction,
                                                         std::span<const std::uint8_t> account_id,
                                                         std::string_view actor);

}  // namespace brellix::persistence
