// The client messages of server administration that a logged-in session
// forwards (the message of the day, link control and link passwords, another
// user's port and speed, statistics, versions and pings, the variables,
// restarts and reboots, the block lists and the link topology): their
// catalogue rows, each type's parser, rules and handler. The message table
// (features/command/message_catalogue.h) joins them with every other
// feature's. Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "features/command/query_commands.h"
#include "features/server_admin/server_admin_commands.h"
#include "protocol/moderation_commands.h"
#include "protocol/private_messages.h"
#include "protocol/server_control.h"

namespace brellix::features::catalogue {

// The ping-route listing: its payload whole, as bytes.
std::optional<session_command::ParsedMessage> parse_name_listing(const protocol::Message& message,
                                                                 protocol::Encoding encoding);

inline constexpr CatalogueRow kServerAdminMessages[] = {
    {621, whole(Forwarding::Unwatched), &run_motd_request},
    {753, same(by<protocol::parse_753>, Forwarding::Unwatched), &run_alter_password},
    {8125, same(by<protocol::parse_set_server_passwords>, Forwarding::Unwatched), &run_reset_link_passwords},
    {10100, same(by<protocol::parse_server_control>, Forwarding::Watched), &run_server_link_control},
    {10101, same(by<protocol::parse_server_control>, Forwarding::Watched), &run_server_link_control},
    {10110, same(by<protocol::parse_server_control>, Forwarding::Watched), &run_server_link_control},
    {10111, same(by<protocol::parse_server_control>, Forwarding::Watched), &run_server_link_control},
    {613, same(by<protocol::parse_port_or_speed_change>, Forwarding::Watched), &run_target_port_or_speed},
    {625, same(by<protocol::parse_port_or_speed_change>, Forwarding::Watched), &run_target_port_or_speed},
    {214, whole(Forwarding::Watched), &run_server_stats},
    {801, whole(Forwarding::Watched), &run_server_version},
    {10112, whole(Forwarding::Watched), &run_linked_servers},
    {10115, whole(Forwarding::Watched), &run_usage_stats},
    {10118, whole(Forwarding::Watched), &run_client_software_stats},
    {10120, same(by<protocol::parse_10120>, Forwarding::Watched), &run_ping_all_servers},
    {750, same(by<protocol::parse_server_ping>, Forwarding::Watched), &run_server_ping},
    {8115, same(by<protocol::parse_friends_command>, Forwarding::Unwatched), &run_friends},
    {8109, same(&parse_name_listing, Forwarding::Watched), &run_ping_routes},
    {810, same(by<protocol::parse_810>, Forwarding::Watched), &run_server_variable},
    {8126, same(by<protocol::parse_8126>, Forwarding::Watched), &run_remote_variable},
    {8127, same(by<protocol::parse_8127>, Forwarding::Watched), &run_remote_variable},
    {8128, same(by<protocol::parse_8128>, Forwarding::Watched), &run_host_reboot},
    {800, whole(Forwarding::Watched), &run_restart_server},
    {8104, whole(Forwarding::Watched), &run_restart_server},
    {8105, same(by<protocol::parse_8105_8107>, Forwarding::Unwatched), &run_filename_block_list},
    {8106, same(by<protocol::parse_8105_8107>, Forwarding::Unwatched), &run_filename_block_list},
    {8107, same(by<protocol::parse_8105_8107>, Forwarding::Unwatched), &run_filename_block_list},
    {8122, same(by<protocol::parse_8122>, Forwarding::Watched), &run_blocked_list},
    {8123, same(by<protocol::parse_8123>, Forwarding::Watched), &run_client_block_list},
    {8119, whole(Forwarding::Watched), &run_link_topology},
    {10119, whole(Forwarding::Watched), &run_which_server},
};

}  // namespace brellix::features::catalogue
