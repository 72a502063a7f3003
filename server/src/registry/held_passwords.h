// The password each terminal logged in with, and the encoded password of a
// register command waiting for its confirmation. Unregistered users are
// checked against the held password; registered users' held passwords
// follow account password changes. No operation logs or returns a password.
// Safe on any thread; each call is one section under the registry lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "registry/session_registry.h"

namespace brellix::registry {

enum class PasswordChange : std::uint8_t { Changed, Unchanged, Registered };
enum class PasswordCheck : std::uint8_t { Matches, Differs, Unknown };
enum class ConfirmStep : std::uint8_t { Stored, Different, Confirmed, NotFound };

RegistryResult<PasswordChange> change_unregistered_password(SessionRegistry& registry, const SessionKey& target,
                                                            SharedSecret password);
RegistryResult<void> replace_unregistered_password(SessionRegistry& registry, const SessionKey& target,
                                                   SharedSecret password);
// Every live terminal of the target's user logged in as that account and
// holding a password takes the new one.
RegistryResult<void> replace_account_password_on_terminals(SessionRegistry& registry, const SessionKey& target,
                                                           const AccountId& account_id, SharedSecret password);
// `encoded` is the typed password in the encoded credential form.
RegistryResult<PasswordCheck> verify_unregistered_password(SessionRegistry& registry, const SessionKey& target,
                                                           std::string_view encoded);
RegistryResult<ConfirmStep> confirm_registration_password(SessionRegistry& registry, const SessionKey& target,
                                                          std::string_view encoded);

}  // namespace brellix::registry
