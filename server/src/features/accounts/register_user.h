// Registering a user (10200): with a password, a new account for a name;
// without one, the account of a user who is online, from the credential and
// level of the live identity. Also the two password rules that registration
// and password changes apply. One command task; the account is written on
// the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/privileged_command.h"
#include "persistence/accounts/registration.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// At least the configured number of characters (0: no rule).
bool meets_password_minimum_length(const CommandRuntime& runtime, std::string_view password, protocol::Encoding encoding);
// Not the user name in any ASCII letter case, and not on the deny list.
bool is_password_allowed(const CommandRuntime& runtime, std::string_view password, std::string_view username,
                         protocol::Encoding encoding);

// The account an online user is registered with, taken from what the user
// logged in with: its credential (a local user's as typed, a linked server's
// user's in the encoded form the link carried), level, counters, address,
// state bits and wallop preference. Id, creator and times are the caller's.
// None when the user is no longer online as resolved or holds no credential.
std::optional<persistence::AccountRegistration> registration_of_local_user(const CommandRuntime& runtime,
                                                                           const registry::SessionKey& key);
std::optional<persistence::AccountRegistration> registration_of_remote_user(const CommandRuntime& runtime,
                                                                            std::string_view nick,
                                                                            const registry::OwningLink& owner);

// `confirmation`: refusals use it, the actor-level rule is skipped and the
// actor is told of the registration from it.
runtime::Awaitable<PrivilegedOutcome> register_user_account(PrivilegedCommand command,
                                                         std::optional<ServerTextSource> confirmation);

// The administration API's registration, as the console user.
runtime::Awaitable<std::expected<void, AdminActionError>> register_user_for_admin(CommandRuntime runtime,
                                                                                 std::string name, std::string password,
                                                                                 std::uint8_t level);

}  // namespace brellix::features
