// The client messages of messaging that a logged-in session forwards (private
// and anonymous messages, wallops and announcements, the ignore list, user
// pings, the data port error, redirects and cycles, the message service):
// their catalogue rows, each type's parser, rules and handler. The message
// table (features/command/message_catalogue.h) joins them with every other
// feature's. Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "features/command/query_commands.h"
#include "features/command/user_commands.h"
#include "protocol/browse_relay.h"
#include "protocol/channel_moderation.h"
#include "protocol/private_messages.h"

namespace brellix::features::catalogue {

inline constexpr CatalogueRow kMessagingMessages[] = {
    {821, same(by<protocol::parse_821>, Forwarding::Watched), &run_redirect_or_cycle},
    {822, same(by<protocol::parse_822>, Forwarding::Watched), &run_redirect_or_cycle},
    {205, refused(by<protocol::parse_private_message>, Forwarding::Watched, true),
     &run_private_message, &run_invalid_arguments, &run_private_message_direct},
    {627, whole(Forwarding::Watched, true), &run_client_wallop},
    {628, whole(Forwarding::Watched, true), &run_client_announcement},
    {8121, whole(Forwarding::Watched, true), &run_anonymous_private_message},
    {320, refused(by<protocol::parse_ignore_command>, Forwarding::Watched), &run_ignore_list, &run_invalid_arguments},
    {322, refused(by<protocol::parse_ignore_command>, Forwarding::Watched), &run_ignore_list, &run_invalid_arguments},
    {323, refused(by<protocol::parse_ignore_command>, Forwarding::Watched), &run_ignore_list, &run_invalid_arguments},
    {326, refused(by<protocol::parse_ignore_command>, Forwarding::Watched), &run_ignore_list, &run_invalid_arguments},
    {751, refused(by<protocol::parse_751_752>, Forwarding::Watched, true), &run_user_ping, &run_invalid_arguments},
    {752, refused(by<protocol::parse_751_752>, Forwarding::Watched, true), &run_user_ping, &run_invalid_arguments},
    {626, refused(by<protocol::parse_626>, Forwarding::Watched, true), &run_data_port_error, &run_invalid_arguments},
    {10500, whole(Forwarding::Watched), &run_msgserv},
    {10501, whole(Forwarding::Watched), &run_msgserv},
    {10502, whole(Forwarding::Watched), &run_msgserv},
    {10503, whole(Forwarding::Watched), &run_msgserv},
    {10504, whole(Forwarding::Watched), &run_msgserv},
};

}  // namespace brellix::features::catalogue
