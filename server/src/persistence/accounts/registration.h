// Account registration: the one store operation that creates a registered
// account, registers a removed one again under its old identifier, or
// rewrites an account the caller has just looked at, all in one
// transaction under the authentication revision guard.
// Synchronous; opens its own connection. Call it on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "persistence/main_database.h"
#include "persistence/row_readers.h"

namespace brellix::persistence {

enum class WallopPreferenceChange : std::uint8_t { Unchanged, Visible, Hidden };

struct ExpectedAccount {
  Blob id;
  std::int64_t level = 0;
};

struct AccountRegistration {
  std::int64_t level = 0;
  std::optional<ExpectedAccount> expected_account;  // set when updating an account looked up
  std::string username;
  std::string password;  // the encoded credential when `encoded`
  std::string created_by;
  std::string last_set_by;
  std::array<std::uint8_t, 16> new_id{};
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
  std::int64_t last_ipv4 = 0;
  std::int64_t last_seen = 0;
  std::int64_t state_bits = 0;
  bool encoded = false;
  WallopPreferenceChange wallop_preference = WallopPreferenceChange::Unchanged;
};

// The identifier written: `new_id` for a new account, the stored one when
// registering again or updating. AccountNotFound for a taken name, a
// vanished or changed expected account; nothing is stored on any failure.
PersistenceResult<Blob> register_account(const MainDatabase& database, const AccountRegistration& request);

// No character below U+0020 and none from U+007F to U+009F (invalid UTF-8
// is refused too).
bool has_no_control_characters(std::string_view text);

}  // namespace brellix::persistence
