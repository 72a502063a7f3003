// The entry points of the server administration, statistics and
// link-network commands. Internal to the features library.
#pragma once

#include <string>
#include <string_view>

#include "features/command/user_commands.h"

namespace brellix::features {

// Connect (10100), disconnect (10101), kill (10110) or remove (10111) a
// linked server; set server passwords (8125): reset every link password.
CommandResult run_server_link_control(Execution execution, session_command::SessionCommand command);
CommandResult run_reset_link_passwords(Execution execution, session_command::SessionCommand command);
// What the confirmation of set server passwords (8125) shows between keys 10 and 11 in place of
// the new password, which is never repeated.
inline constexpr std::string_view kLinkPasswordMask = "********";
// The server of a user (10119), server statistics (214), usage statistics
// (10115), client-software statistics (10118) and the server version (801).
CommandResult run_which_server(Execution execution, session_command::SessionCommand command);
CommandResult run_server_stats(Execution execution, session_command::SessionCommand command);
CommandResult run_usage_stats(Execution execution, session_command::SessionCommand command);
CommandResult run_client_software_stats(Execution execution, session_command::SessionCommand command);
CommandResult run_server_version(Execution execution, session_command::SessionCommand command);
// Ping routes (8109), link topology (8119), linked servers (10112).
CommandResult run_ping_routes(Execution execution, session_command::SessionCommand command);
CommandResult run_link_topology(Execution execution, session_command::SessionCommand command);
CommandResult run_linked_servers(Execution execution, session_command::SessionCommand command);
// Ping every linked server (10120), ping one server (750), and a legacy
// variable on one or every linked server (8126, 8127).
CommandResult run_ping_all_servers(Execution execution, session_command::SessionCommand command);
CommandResult run_server_ping(Execution execution, session_command::SessionCommand command);
CommandResult run_remote_variable(Execution execution, session_command::SessionCommand command);
// The blocked list (8122, its end marker only) and the enabled client block
// patterns (8123).
CommandResult run_blocked_list(Execution execution, session_command::SessionCommand command);
CommandResult run_client_block_list(Execution execution, session_command::SessionCommand command);
// Filename block rules: add (8105), remove (8106), list (8107).
CommandResult run_filename_block_list(Execution execution, session_command::SessionCommand command);

// Restart the server (800, 8104), reboot the host (8128), the friends list
// (8115).
CommandResult run_restart_server(Execution execution, session_command::SessionCommand command);
CommandResult run_host_reboot(Execution execution, session_command::SessionCommand command);
CommandResult run_friends(Execution execution, session_command::SessionCommand command);
// Another user's password (753); another user's data port or link speed
// (613, 625).
CommandResult run_alter_password(Execution execution, session_command::SessionCommand command);
CommandResult run_target_port_or_speed(Execution execution, session_command::SessionCommand command);

}  // namespace brellix::features
