// The client messages of messaging that a logged-in session forwards
// (private and anonymous messages, wallops and announcements, the ignore
// list, user pings, the data port error, redirects and cycles, the message
// service): their catalogue rows, each type's parser and rules. The
// session's catalogue joins them with every other feature's.
// Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "protocol/browse_relay.h"
#include "protocol/channel_moderation.h"
#include "protocol/private_messages.h"

namespace brellix::features::catalogue {

inline constexpr CatalogueRow kMessagingMessages[] = {
    {821, same(by<protocol::parse_821>, Forwarding::Watched)},
    {822, same(by<protocol::parse_822>, Forwarding::Watched)},
    {205, refused(by<protocol::parse_private_message>, Forwarding::Watched, true)},
    {627, whole(Forwarding::Watched, true)},
    {628, whole(Forwarding::Watched, true)},
    {8121, whole(Forwarding::Watched, true)},
    {320, refused(by<protocol::parse_ignore_command>, Forwarding::Stream)},
    {322, refused(by<protocol::parse_ignore_command>, Forwarding::Stream)},
    {323, refused(by<protocol::parse_ignore_command>, Forwarding::Stream)},
    {326, refused(by<protocol::parse_ignore_command>, Forwarding::Stream)},
    {751, refused(by<protocol::parse_751_752>, Forwarding::Watched, true)},
    {752, refused(by<protocol::parse_751_752>, Forwarding::Watched, true)},
    {626, refused(by<protocol::parse_626>, Forwarding::Watched, true)},
    {10500, whole(Forwarding::Watched)},
    {10501, whole(Forwarding::Watched)},
    {10502, whole(Forwarding::Watched)},
    {10503, whole(Forwarding::Watched)},
    {10504, whole(Forwarding::Watched)},
};

}  // namespace brellix::features::catalogue
