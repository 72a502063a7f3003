// The privileged commands of a session or of the operator console: kill
// (610), nuke (611), unregister (8124), set user level (606), register
// (10200) and muzzle (622, 623, 8108). Each handler turns the session
// command into the privileged command record (actor, origin, reply source,
// text mode) and awaits the one operation that every caller of that change
// shares; the operation makes every check and answers the outcome.
// One command task each; nothing is kept between commands.
// The header other features include: with it come the operations behind
// these commands (kill, muzzle, set level, cloak, the target mutations) and
// the demotion or ban of a transfer flooder.
#pragma once

#include <optional>
#include <string>

#include "features/command/command_runtime.h"
#include "features/command/privileged_actor.h"
#include "features/command/privileged_command.h"
#include "registry/remote_users.h"
#include "registry/terminal.h"
#include "runtime/select.h"
#include "session_command/session_command.h"
#include "features/moderation/cloak.h"
#include "features/moderation/kill.h"
#include "features/moderation/muzzle.h"
#include "features/moderation/set_user_level.h"
#include "features/moderation/target_mutation.h"
#include "features/moderation/transfer_flood.h"

namespace brellix::features {

runtime::Awaitable<features::PrivilegedOutcome> run_kill_command(features::CommandRuntime runtime, ActorIdentity actor,
                                                             session_command::SessionCommand command);
runtime::Awaitable<features::PrivilegedOutcome> run_nuke_command(features::CommandRuntime runtime, ActorIdentity actor,
                                                             session_command::SessionCommand command);
runtime::Awaitable<features::PrivilegedOutcome> run_unregister_command(features::CommandRuntime runtime,
                                                                   ActorIdentity actor,
                                                                   session_command::SessionCommand command);
runtime::Awaitable<features::PrivilegedOutcome> run_muzzle_command(features::CommandRuntime runtime, ActorIdentity actor,
                                                               session_command::SessionCommand command);
runtime::Awaitable<features::PrivilegedOutcome> run_set_user_level_command(features::CommandRuntime runtime,
                                                                       ActorIdentity actor,
                                                                       session_command::SessionCommand command);
runtime::Awaitable<features::PrivilegedOutcome> run_register_command(features::CommandRuntime runtime, ActorIdentity actor,
                                                                 session_command::SessionCommand command);

}  // namespace brellix::features
