// The arms of the server administration, statistics and link-network
// commands. Internal to the commands module.
#pragma once

#include <string>
#include <string_view>

#include "commands/arms.h"

namespace brellix::commands {

// Tag 9: connect, disconnect, kill or remove a linked server; 12: reset
// every link password.
ArmResult run_server_link_control(Execution execution, session_command::SessionCommand command);
ArmResult run_reset_link_passwords(Execution execution, session_command::SessionCommand command);
// What the confirmation of tag 12 shows between keys 10 and 11 in place of
// the new password, which is never repeated.
inline constexpr std::string_view kLinkPasswordMask = "********";
// Tag 23: the server of a user; 24: server statistics; 25: usage
// statistics; 26: client-software statistics; 27: server version.
ArmResult run_which_server(Execution execution, session_command::SessionCommand command);
ArmResult run_server_stats(Execution execution, session_command::SessionCommand command);
ArmResult run_usage_stats(Execution execution, session_command::SessionCommand command);
ArmResult run_client_software_stats(Execution execution, session_command::SessionCommand command);
ArmResult run_server_version(Execution execution, session_command::SessionCommand command);
// Tag 28: ping routes; 34: link topology; 42: linked servers.
ArmResult run_ping_routes(Execution execution, session_command::SessionCommand command);
ArmResult run_link_topology(Execution execution, session_command::SessionCommand command);
ArmResult run_linked_servers(Execution execution, session_command::SessionCommand command);
// Tag 43: ping every linked server; 44: ping one server; 30 and 31: a
// legacy variable on one or every linked server.
ArmResult run_ping_all_servers(Execution execution, session_command::SessionCommand command);
ArmResult run_server_ping(Execution execution, session_command::SessionCommand command);
ArmResult run_remote_variable(Execution execution, session_command::SessionCommand command);
// Tag 39: the blocked list (its end marker only); 40: the enabled client
// block patterns.
ArmResult run_blocked_list(Execution execution, session_command::SessionCommand command);
ArmResult run_client_block_list(Execution execution, session_command::SessionCommand command);
// Tag 41: filename block rules: add (8105), remove (8106), list (8107).
ArmResult run_filename_block_list(Execution execution, session_command::SessionCommand command);

// Tag 32: restart the server; 33: reboot the host; 38: the friends list.
ArmResult run_restart_server(Execution execution, session_command::SessionCommand command);
ArmResult run_host_reboot(Execution execution, session_command::SessionCommand command);
ArmResult run_friends(Execution execution, session_command::SessionCommand command);
// Tag 4: another user's password (753); 47: another user's data port or
// link speed (613, 625).
ArmResult run_alter_password(Execution execution, session_command::SessionCommand command);
ArmResult run_target_port_or_speed(Execution execution, session_command::SessionCommand command);

}  // namespace brellix::commands
