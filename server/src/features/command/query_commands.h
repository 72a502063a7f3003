// The entry points of the client-message relays, transfers, server queries and
// administration commands: each takes its command by value and ends with its
// outcome and answer. Internal to the features library.
#pragma once

#include "features/command/user_commands.h"

namespace brellix::features {

// The refusals of a peer-to-peer delivery, queue-limit notice or direct
// browse whose arguments did not parse.
CommandResult run_relay_arguments_invalid(Execution execution, session_command::SessionCommand command);
// Queue limit (619); direct browse request and acceptance (640, 641).
CommandResult run_queue_limit(Execution execution, session_command::SessionCommand command);
CommandResult run_direct_browse(Execution execution, session_command::SessionCommand command);
// Transfer requests (203, 500, 608, 609); transfer notices (218 to 221, 8112)
// and the user counters query (8113).
CommandResult run_transfer_request(Execution execution, session_command::SessionCommand command);
CommandResult run_transfer_counts(Execution execution, session_command::SessionCommand command);

// The legacy server variables (810, ">admin set").
CommandResult run_server_variable(Execution execution, session_command::SessionCommand command);
// The message of the day (621) again.
CommandResult run_motd_request(Execution execution, session_command::SessionCommand command);
// The refusal of a whois or whowas without a name; whois (603); whowas
// (10121).
CommandResult run_whois_arguments_invalid(Execution execution, session_command::SessionCommand command);
CommandResult run_whois(Execution execution, session_command::SessionCommand command);
CommandResult run_whowas(Execution execution, session_command::SessionCommand command);
// The global user list (831).
CommandResult run_global_user_list(Execution execution, session_command::SessionCommand command);

// The ignore list (320, 322, 323, 326); MsgServ (10500-10504).
CommandResult run_ignore_list(Execution execution, session_command::SessionCommand command);
CommandResult run_msgserv(Execution execution, session_command::SessionCommand command);

// Show, explain or change the user mode (10203); hotlist add
// and remove (207, 208, 303).
CommandResult run_user_mode(Execution execution, session_command::SessionCommand command);
CommandResult run_hotlist(Execution execution, session_command::SessionCommand command);

}  // namespace brellix::features
