// The entry points of the server administration, statistics and
// link-network commands. Internal to the features library.
#pragma once

#include <string>
#include <string_view>

#include "features/command/user_commands.h"

namespace brellix::features {

// 10100, 10101, 10110, 10111: connect, disconnect, kill or remove a linked
// server; 8125: reset
// every link password.
CommandResult run_server_link_control(Execution execution, session_command::SessionCommand command);
CommandResult run_reset_link_passwords(Execution execution, session_command::SessionCommand command);
// What the confirmation of 8125 shows between keys 10 and 11 in place of
// the new password, which is never repeated.
inline constexpr std::string_view kLinkPasswordMask = "********";
// 10119: the server of a user; 214: server statistics; 10115: usage
// statistics; 10118: client-software statistics; 801: server version.
CommandResult run_which_server(Execution execution, session_command::SessionCommand command);
CommandResult run_server_stats(Execution execution, session_command::SessionCommand command);
CommandResult run_usage_stats(Execution execution, session_command::SessionCommand command);
CommandResult run_client_software_stats(Execution execution, session_command::SessionCommand command);
CommandResult run_server_version(Execution execution, session_command::SessionCommand command);
// 8109: ping routes; 8119: link topology; 10112: linked servers.
CommandResult run_ping_routes(Execution execution, session_command::SessionCommand command);
CommandResult run_link_topology(Execution execution, session_command::SessionCommand command);
CommandResult run_linked_servers(Execution execution, session_command::SessionCommand command);
// 10120: ping every linked server; 750: ping one server; 8126 and 8127: a
// legacy variable on one or every linked server.
CommandResult run_ping_all_servers(Execution execution, session_command::SessionCommand command);
CommandResult run_server_ping(Execution execution, session_command::SessionCommand command);
CommandResult run_remote_variable(Execution execution, session_command::SessionCommand command);
// 8122: the blocked list (its end marker only); 8123: the enabled client
// block patterns.
CommandResult run_blocked_list(Execution execution, session_command::SessionCommand command);
CommandResult run_client_block_list(Execution execution, session_command::SessionCommand command);
// Filename block rules: add (8105), remove (8106), list (8107).
CommandResult run_filename_block_list(Execution execution, session_command::SessionCommand command);

// 800, 8104: restart the server; 8128: reboot the host; 8115: the friends
// list.
CommandResult run_restart_server(Execution execution, session_command::SessionCommand command);
CommandResult run_host_reboot(Execution execution, session_command::SessionCommand command);
CommandResult run_friends(Execution execution, session_command::SessionCommand command);
// Another user's password (753); another user's data port or link speed
// (613, 625).
CommandResult run_alter_password(Execution execution, session_command::SessionCommand command);
CommandResult run_target_port_or_speed(Execution execution, session_command::SessionCommand command);

}  // namespace brellix::features
