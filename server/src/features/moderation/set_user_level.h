// Set user level (message 606): one operation for a session's command, the
// operator console, a linked server's relayed command and the
// administration API. The level is stored with the account (an online user
// without an account is registered), the live terminals and channel member
// records follow, operators get the LEVEL notice and linked servers the level (606).
// One command task; locks only inside single lookups, never across a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "features/command/privileged_command.h"

namespace brellix::features {

// `server_initiated`: the notice names the server as the actor.
runtime::Awaitable<PrivilegedOutcome> set_user_level(PrivilegedCommand command, bool server_initiated);

// The administration API's level change, acting as the console user.
runtime::Awaitable<std::expected<void, AdminActionError>> set_user_level_for_admin(CommandRuntime runtime,
                                                                                   std::string target,
                                                                                   std::uint8_t level);

}  // namespace brellix::features
