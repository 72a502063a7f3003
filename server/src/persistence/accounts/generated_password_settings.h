// Generated-password settings: the switch and the installation's 32-byte
// secret from which generated passwords are derived, kept encrypted under
// the application secret in the singleton row of
// `generated_password_settings`. A missing row reads as enabled and is
// created, with a fresh random secret, on first need.
// Synchronous; each opens its own connection: call them on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "persistence/main_database.h"

namespace brellix::persistence {

PersistenceResult<bool> generated_password_row_exists(const MainDatabase& database);
// True when there is no row.
PersistenceResult<bool> generated_password_enabled(const MainDatabase& database);
// InvalidCiphertext when the stored secret does not decrypt,
// InvalidStoredSecret when it is not 32 bytes.
PersistenceResult<std::array<std::uint8_t, 32>> get_or_create_generated_password_secret(const MainDatabase& database);
PersistenceResult<void> set_generated_password_enabled(const MainDatabase& database, bool enabled);
// InvalidStoredSecret unless exactly 32 bytes.
PersistenceResult<void> replace_generated_password_secret(const MainDatabase& database,
                                                          std::span<const std::uint8_t> secret);

}  // namespace brellix::persistence
