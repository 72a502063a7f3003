// The arms of the tag table, grouped by the commands they run. Each takes
// the command by value and answers its outcome; each answers its reply at
// most once. Internal to the commands module.
#pragma once

#include "commands/execution.h"
#include "effects/privileged_command.h"
#include "handlers/moderation.h"

namespace brellix::commands {

using ArmResult = runtime::Awaitable<session_command::CommandOutcome>;

// A command whose service this executor was built without (a client
// message without its handler, a private message without its services):
// the empty form of its reply.
session_command::CommandOutcome answer_without_service(session_command::SessionCommand& command);

// Tag 20: "Invalid arguments"; tag 21: "invalid speed"; tag 90: nothing.
ArmResult run_invalid_arguments(Execution execution, session_command::SessionCommand command);
ArmResult run_invalid_speed(Execution execution, session_command::SessionCommand command);
ArmResult run_refused_connection(Execution execution, session_command::SessionCommand command);

// The shape of the privileged arms: the sender's live terminal is the
// actor; a gone sender gets an empty list and no handler runs; a handler
// that fails without a result drops the reply (outcome 255).
using ActorHandler = runtime::Awaitable<effects::CommandOutcome> (*)(effects::CommandRuntime, handlers::ActorIdentity,
                                                                      session_command::SessionCommand);
ArmResult run_actor_command(Execution execution, session_command::SessionCommand command,
                            ActorHandler handler);

// Tag 2: the password check (message 11).
ArmResult run_password_check(Execution execution, session_command::SessionCommand command);
// Tag 3: own password change; 5: set level; 10: register; 11: unregister.
ArmResult run_change_own_password(Execution execution, session_command::SessionCommand command);
ArmResult run_set_level(Execution execution, session_command::SessionCommand command);
ArmResult run_register(Execution execution, session_command::SessionCommand command);
ArmResult run_unregister(Execution execution, session_command::SessionCommand command);

// Tags 6, 7, 8: disconnect, the muzzle family, disconnect and unregister.
ArmResult run_kill(Execution execution, session_command::SessionCommand command);
ArmResult run_muzzle(Execution execution, session_command::SessionCommand command);
ArmResult run_nuke(Execution execution, session_command::SessionCommand command);

// Tag 69: a private message; to a service pseudo-user it is read as a verb
// (nested commands run through the network instance); to anyone else it is
// delivered by the private-message operation.
ArmResult run_private_message(Execution execution, session_command::SessionCommand command);
// Tag 70: anonymous private message; 71, 72: client wallop and announcement;
// 74: ping a user; 76: a login frame on a logged-in session; 77: the
// data-port error relay; 16, 17: redirect and cycle.
ArmResult run_anonymous_private_message(Execution execution, session_command::SessionCommand command);
ArmResult run_client_wallop(Execution execution, session_command::SessionCommand command);
ArmResult run_client_announcement(Execution execution, session_command::SessionCommand command);
ArmResult run_user_ping(Execution execution, session_command::SessionCommand command);
ArmResult run_repeated_login(Execution execution, session_command::SessionCommand command);
ArmResult run_data_port_error(Execution execution, session_command::SessionCommand command);
ArmResult run_redirect_or_cycle(Execution execution, session_command::SessionCommand command);

// Tag 13: the sender's clone list, or the removal of a ghost session.
ArmResult run_ghost_reclaim(Execution execution, session_command::SessionCommand command);
// Tag 14: cloak, uncloak or toggle one's own cloak.
ArmResult run_cloak(Execution execution, session_command::SessionCommand command);
// Tags 45 and 46: the session's own link speed and data port.
ArmResult run_own_speed_change(Execution execution, session_command::SessionCommand command);
ArmResult run_own_data_port_change(Execution execution, session_command::SessionCommand command);
// Tag 22: a user's link speed (message 600).
ArmResult run_user_speed_query(Execution execution, session_command::SessionCommand command);
// Tag 18: the ban family (list, ban, unban, change ban).
ArmResult run_ban_family(Execution execution, session_command::SessionCommand command);

}  // namespace brellix::commands
