// The client messages of channels that a logged-in session forwards (the
// channel lists, joins and parts, topics, levels, limits, kicks, invitations,
// modes, bans, operators and voices, channel text): their catalogue rows,
// each type's parser and rules. The session's catalogue joins them with
// every other feature's.
// Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_moderation.h"
#include "protocol/channel_talk.h"
#include "protocol/moderation_commands.h"

namespace brellix::features::catalogue {

inline constexpr CatalogueRow kChannelsMessages[] = {
    {617, whole(Forwarding::ChannelList)},
    {823, same(by<protocol::parse_channel_level>, Forwarding::Watched, true)},
    {410, same(by<protocol::parse_channel_topic>, Forwarding::Topic)},
    {826, same(by<protocol::parse_channel_limit>, Forwarding::Watched, true)},
    {829, same(by<protocol::parse_channel_kick>, Forwarding::Watched, true)},
    {430, same(by<protocol::parse_channel_invite>, Forwarding::Watched, true)},
    {10210, same(by<protocol::parse_channel_invite>, Forwarding::Watched, true)},
    {432, whole(Forwarding::Watched, true)},
    {400, whole(Forwarding::Membership)},
    {401, whole(Forwarding::Membership)},
    {830, same(by<protocol::parse_830>, Forwarding::Watched)},
    {827, whole(Forwarding::Watched)},
    {8114, whole(Forwarding::Watched, true)},
    {820, same(by<protocol::parse_820>, Forwarding::Watched, true)},
    {10207, same(by<protocol::parse_10207>, Forwarding::Watched, true)},
    {10211, same(by<protocol::parse_whitespace_pair_message>, Forwarding::Watched, true)},
    {10212, same(by<protocol::parse_whitespace_pair_message>, Forwarding::Watched, true)},
    {10209, same(by<protocol::parse_channel_mode>, Forwarding::Watched, true)},
    {420, same(by<protocol::parse_channel_ban_command>, Forwarding::Watched, true)},
    {422, same(by<protocol::parse_channel_ban_command>, Forwarding::Watched, true)},
    {423, same(by<protocol::parse_channel_ban_command>, Forwarding::Watched, true)},
    {424, same(by<protocol::parse_channel_ban_command>, Forwarding::Watched, true)},
    {8111, same(by<protocol::parse_channel_ban_command>, Forwarding::Watched, true)},
    {10204, same(by<protocol::parse_channel_op_change>, Forwarding::Watched, true)},
    {10205, same(by<protocol::parse_channel_op_change>, Forwarding::Watched, true)},
    {10208, same(by<protocol::parse_10208>, Forwarding::Watched, true)},
    {402, dropped(by<protocol::parse_public_message>, Forwarding::ChannelQuery, true)},
    {403, dropped(by<protocol::parse_public_message>, Forwarding::ChannelQuery, true)},
    {824, same(by<protocol::parse_824>, Forwarding::Watched, true)},
    {8118, same(by<protocol::parse_8118>, Forwarding::Watched, true)},
};

}  // namespace brellix::features::catalogue
