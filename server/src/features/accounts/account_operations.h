// The account work of privileged operations: an account lookup, the removal
// of a registration and the account write, each run on the blocking pool
// under the login-authentication worker limit (its store gate).
// The runtime and the texts are borrowed: callers await at once.
// Cancellation-safe: a dropped wait leaves the blocking call to finish and
// free its permit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "features/command/command_runtime.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"

namespace brellix::features {

using AccountLookup = registry::LoginAuthResult<std::optional<persistence::RegisteredAccount>>;

// By the name's full Unicode lower-case key.
// kept alive by: the calling command, which holds the runtime and the name and awaits this call
runtime::Awaitable<AccountLookup> lookup_registered_account(const CommandRuntime& runtime, std::string_view name);

enum class PresenceRemoval : std::uint8_t { Removed, NotRemoved, Unavailable };

// Marks the registration absent; the account row stays.
runtime::Awaitable<PresenceRemoval> clear_registration_presence(CommandRuntime runtime, persistence::Blob account_id);

// Writes the account (a new one, a registration again, or an update of an
// account looked up). The credential in the request is wiped after use.
runtime::Awaitable<bool> write_account_registration(CommandRuntime runtime, persistence::AccountRegistration request);

// Changes a stored account's level only while it still has the level that
// was looked up; false when it changed meanwhile or the store failed.
runtime::Awaitable<bool> write_account_level(CommandRuntime runtime, persistence::Blob account_id,
                                             std::int64_t expected_level, std::int64_t new_level,
                                             std::string_view set_by);

// Compare-and-set of the account's muzzled bit; nothing when the store or
// the worker limit failed, else whether the bit was written.
runtime::Awaitable<std::optional<bool>> compare_and_set_muzzled_bit(CommandRuntime runtime,
                                                                    persistence::Blob account_id,
                                                                    bool expected, bool muzzled);

}  // namespace brellix::features
