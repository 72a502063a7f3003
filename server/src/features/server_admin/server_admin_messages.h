// The client messages of server administration that a logged-in session
// forwards (the message of the day, link control and link passwords, another
// user's port and speed, statistics, versions and pings, the variables,
// restarts and reboots, the block lists and the link topology): their
// catalogue rows, each type's parser and rules. The session's catalogue
// joins them with every other feature's.
// Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "protocol/moderation_commands.h"
#include "protocol/private_messages.h"
#include "protocol/server_control.h"

namespace brellix::features::catalogue {

// The ping-route listing: its payload whole, as bytes.
std::optional<session_command::ParsedMessage> parse_name_listing(const protocol::Message& message,
                                                                 protocol::Encoding encoding);

inline constexpr CatalogueRow kServerAdminMessages[] = {
    {621, whole(Forwarding::Unwatched)},
    {753, same(by<protocol::parse_753>, Forwarding::Unwatched)},
    {8125, same(by<protocol::parse_set_server_passwords>, Forwarding::Unwatched)},
    {10100, same(by<protocol::parse_server_control>, Forwarding::Watched)},
    {10101, same(by<protocol::parse_server_control>, Forwarding::Watched)},
    {10110, same(by<protocol::parse_server_control>, Forwarding::Watched)},
    {10111, same(by<protocol::parse_server_control>, Forwarding::Watched)},
    {613, same(by<protocol::parse_port_or_speed_change>, Forwarding::Watched)},
    {625, same(by<protocol::parse_port_or_speed_change>, Forwarding::Watched)},
    {214, whole(Forwarding::Watched)},
    {801, whole(Forwarding::Watched)},
    {10112, whole(Forwarding::Watched)},
    {10115, whole(Forwarding::Watched)},
    {10118, whole(Forwarding::Watched)},
    {10120, same(by<protocol::parse_10120>, Forwarding::Watched)},
    {750, same(by<protocol::parse_server_ping>, Forwarding::Watched)},
    {8115, same(by<protocol::parse_friends_command>, Forwarding::Unwatched)},
    {8109, same(&parse_name_listing, Forwarding::Watched)},
    {810, same(by<protocol::parse_810>, Forwarding::Watched)},
    {8126, same(by<protocol::parse_8126>, Forwarding::Watched)},
    {8127, same(by<protocol::parse_8127>, Forwarding::Watched)},
    {8128, same(by<protocol::parse_8128>, Forwarding::Watched)},
    {800, whole(Forwarding::Watched)},
    {8104, whole(Forwarding::Watched)},
    {8105, same(by<protocol::parse_8105_8107>, Forwarding::Unwatched)},
    {8106, same(by<protocol::parse_8105_8107>, Forwarding::Unwatched)},
    {8107, same(by<protocol::parse_8105_8107>, Forwarding::Unwatched)},
    {8122, same(by<protocol::parse_8122>, Forwarding::Watched)},
    {8123, same(by<protocol::parse_8123>, Forwarding::Watched)},
    {8119, whole(Forwarding::Watched)},
    {10119, whole(Forwarding::Watched)},
};

}  // namespace brellix::features::catalogue
