// Account state: whether a registered account may log in, its level, its
// muzzle and cloak flags, the user mode restored at its next login and its
// Wallop preference. Every write here runs under the authentication revision
// guard. Synchronous; each operation opens its own connection: call them on
// the blocking pool.
//
// `user_link_sync.state_bits`: bit 0x1 muzzled, 0x8 cloaked, the user-mode
// bits kUserModeStateMask, and bits no operation here interprets, which are
// kept as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "persistence/accounts/registered_accounts.h"
#include "persistence/main_database.h"

namespace brellix::persistence {

inline constexpr std::int64_t kMuzzledBit = 0x1;
inline constexpr std::int64_t kCloakedBit = 0x8;
inline constexpr std::uint64_t kUserModeStateMask = 0x3FF7FFF6;
inline constexpr std::int64_t kKeptStateBits = 0x7FFFFFFFC0080009;

// AccountNotFound unless one registered account changed.
PersistenceResult<void> set_cloak_state(const MainDatabase& database, AccountId user_id, bool cloaked);

// Sets the muzzle flag only while it still equals `expected`; true when a
// row changed. A missing or removed account is false, not an error.
PersistenceResult<bool> compare_and_set_muzzle(const MainDatabase& database, AccountId user_id, bool expected,
                                               bool muzzled);

// Replaces the stored user-mode bits and the Wallop preference.
// InvalidStoredAccount for a mode outside kUserModeStateMask.
PersistenceResult<void> store_user_mode_state(const MainDatabase& database, AccountId user_id, std::uint64_t user_mode,
                                              bool wallop_hidden);

// Changes the level only while it still equals `expected_level`;
// AccountNotFound otherwise, exactly as for a missing account.
PersistenceResult<void> set_registered_user_level(const MainDatabase& database, AccountId user_id,
                                                  std::int64_t expected_level, std::int64_t new_level,
                                                  std::string_view set_by);

// None for an unknown or removed account.
PersistenceResult<std::optional<std::int64_t>> read_registered_user_level(const MainDatabase& database,
                                                                          AccountId user_id);

// "SELECT 1 ..." of a registered account inside the caller's transaction;
// AccountNotFound when there is none.
PersistenceResult<void> require_registered_account(Connection& connection, AccountId user_id);

}  // namespace brellix::persistence
