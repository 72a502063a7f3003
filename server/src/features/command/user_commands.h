// The entry points of the message table, grouped by the commands they run.
// Each takes the command by value and ends with its outcome and answer (see
// session_command::CommandEnd). Internal to the features library.
#pragma once

#include <cstdint>

#include "features/command/execution.h"
#include "features/command/privileged_actor.h"
#include "features/command/privileged_command.h"

namespace brellix::features {

using CommandResult = runtime::Awaitable<session_command::CommandEnd>;

// The refusal of most malformed payloads: "Invalid arguments"; of a speed
// change (700): "invalid speed".
CommandResult run_invalid_arguments(Execution execution, session_command::SessionCommand command);
CommandResult run_invalid_speed(Execution execution, session_command::SessionCommand command);

// The shape of the privileged commands: the sender's live terminal is the
// actor; a gone sender gets an empty list and no handler runs. A handler
// that fails without a result ends the command without an answer (outcome
// 255), unless the command's rule is that its run never fails to the actor:
// then a run that stops without a reply answers with an empty list and the
// session goes on.
using ActorHandler = runtime::Awaitable<features::PrivilegedOutcome> (*)(features::CommandRuntime, features::ActorIdentity,
                                                                      session_command::SessionCommand);
enum class FailedRun : std::uint8_t { DropsTheReply, AnswersNothing };
CommandResult run_actor_command(Execution execution, session_command::SessionCommand command,
                                ActorHandler handler, FailedRun failed_run = FailedRun::DropsTheReply);

// The password check (message 11).
CommandResult run_password_check(Execution execution, session_command::SessionCommand command);
// Own password change (701); set level (606); register (10200); unregister
// (8124).
CommandResult run_change_own_password(Execution execution, session_command::SessionCommand command);
CommandResult run_set_level(Execution execution, session_command::SessionCommand command);
CommandResult run_register(Execution execution, session_command::SessionCommand command);
CommandResult run_unregister(Execution execution, session_command::SessionCommand command);

// Kill (610), the muzzle family (622, 623, 8108), nuke (611): disconnect,
// muzzle, disconnect and unregister.
CommandResult run_kill(Execution execution, session_command::SessionCommand command);
CommandResult run_muzzle(Execution execution, session_command::SessionCommand command);
CommandResult run_nuke(Execution execution, session_command::SessionCommand command);

// The public channel message (402, 403): the entry rules every channel text
// passes, the ">" text commands in their recognition order, and ordinary
// speech for a text no command takes. Commands that stand for a protocol
// message rebuild it and run its command kind nested, in place, through the
// network instance.
CommandResult run_channel_text(Execution execution, session_command::SessionCommand command);

// A private message (205): to a service pseudo-user it is read as a verb
// (nested commands run through the network instance); to anyone else it is
// delivered by the private-message operation.
CommandResult run_private_message(Execution execution, session_command::SessionCommand command);
// Its plain-call form, for a message to anyone but a service pseudo-user
// when no consent name records replies (the other cases need the handler).
std::optional<session_command::DirectRun> run_private_message_direct(PlainCall call,
                                                                    session_command::SessionCommand& command);
// Anonymous private message (8121); client wallop and announcement (627,
// 628); ping a user (751, 752); a login frame on a logged-in session; the
// data-port error relay (626); redirect and cycle (821, 822).
CommandResult run_anonymous_private_message(Execution execution, session_command::SessionCommand command);
CommandResult run_client_wallop(Execution execution, session_command::SessionCommand command);
CommandResult run_client_announcement(Execution execution, session_command::SessionCommand command);
CommandResult run_user_ping(Execution execution, session_command::SessionCommand command);
CommandResult run_repeated_login(Execution execution, session_command::SessionCommand command);
CommandResult run_data_port_error(Execution execution, session_command::SessionCommand command);
CommandResult run_redirect_or_cycle(Execution execution, session_command::SessionCommand command);

// Ghost (8120): the sender's clone list, or the removal of a ghost session.
CommandResult run_ghost_reclaim(Execution execution, session_command::SessionCommand command);
// Cloak (652): cloak, uncloak or toggle one's own cloak.
CommandResult run_cloak(Execution execution, session_command::SessionCommand command);
// The session's own link speed (700) and data port (703).
CommandResult run_own_speed_change(Execution execution, session_command::SessionCommand command);
CommandResult run_own_data_port_change(Execution execution, session_command::SessionCommand command);
// A user's link speed (message 600).
CommandResult run_user_speed_query(Execution execution, session_command::SessionCommand command);
// The ban family: ban (612, 8116), unban (614), list (615), change ban (8117).
CommandResult run_ban_family(Execution execution, session_command::SessionCommand command);

}  // namespace brellix::features
