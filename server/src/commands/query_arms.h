// The arms of the client-message relays, transfers, server queries and
// administration commands: each takes its command by value, answers its
// reply at most once and yields the outcome. Internal to the commands
// module.
#pragma once

#include "commands/arms.h"

namespace brellix::commands {

// Tag 78: a client message forwarded whole to the client-message handler.
ArmResult run_client_message(Execution execution, session_command::SessionCommand command);
// Tags 79, 81, 83: a peer-to-peer delivery, queue-limit notice or direct
// browse whose arguments did not parse.
ArmResult run_relay_arguments_invalid(Execution execution, session_command::SessionCommand command);
// Tag 82: queue-limit notice; 84: direct browse request.
ArmResult run_queue_limit(Execution execution, session_command::SessionCommand command);
ArmResult run_direct_browse(Execution execution, session_command::SessionCommand command);
// Tag 80: transfer request; 89: transfer notices and the counter query.
ArmResult run_transfer_request(Execution execution, session_command::SessionCommand command);
ArmResult run_transfer_counts(Execution execution, session_command::SessionCommand command);

// Tag 29: the legacy server variables (810, ">admin set").
ArmResult run_server_variable(Execution execution, session_command::SessionCommand command);
// Tag 86: the message of the day again.
ArmResult run_motd_request(Execution execution, session_command::SessionCommand command);
// Tag 85: whois or whowas without a name; 87: whois; 88: whowas.
ArmResult run_whois_arguments_invalid(Execution execution, session_command::SessionCommand command);
ArmResult run_whois(Execution execution, session_command::SessionCommand command);
ArmResult run_whowas(Execution execution, session_command::SessionCommand command);
// Tag 37: the global user list (831).
ArmResult run_global_user_list(Execution execution, session_command::SessionCommand command);

// Tag 73: the ignore list (320, 322, 323, 326); 75: MsgServ (10500-10504).
ArmResult run_ignore_list(Execution execution, session_command::SessionCommand command);
ArmResult run_msgserv(Execution execution, session_command::SessionCommand command);

// Tag 15: show, explain or change the user mode (10203); 19: hotlist add
// and remove (207, 208, 303).
ArmResult run_user_mode(Execution execution, session_command::SessionCommand command);
ArmResult run_hotlist(Execution execution, session_command::SessionCommand command);

}  // namespace brellix::commands
