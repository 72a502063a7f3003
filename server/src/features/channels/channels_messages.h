// The client messages of channels that a logged-in session forwards (the
// channel lists, joins and parts, topics, levels, limits, kicks, invitations,
// modes, bans, operators and voices, channel text): their catalogue rows,
// each type's parser, rules and handler. The message table
// (features/command/message_catalogue.h) joins them with every other
// feature's. Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "features/channels/channel_commands.h"
#include "features/channels/channel_text.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_moderation.h"
#include "protocol/channel_talk.h"
#include "protocol/moderation_commands.h"

namespace brellix::features::catalogue {

inline constexpr CatalogueRow kChannelsMessages[] = {
    {617, whole(Forwarding::Watched), &run_channel_list},
    {823, same(by<protocol::parse_channel_level>, Forwarding::Watched, true), &run_channel_level},
    {410, same(by<protocol::parse_channel_topic>, Forwarding::Topic), &run_channel_topic},
    {826, same(by<protocol::parse_channel_limit>, Forwarding::Watched, true), &run_channel_limit},
    {829, same(by<protocol::parse_channel_kick>, Forwarding::Watched, true), &run_channel_kick},
    {430, same(by<protocol::parse_channel_invite>, Forwarding::Watched, true), &run_channel_invite},
    {10210, same(by<protocol::parse_channel_invite>, Forwarding::Watched, true), &run_channel_invite},
    {432, whole(Forwarding::Watched, true), &run_decline_invitation},
    {400, whole(Forwarding::Membership), &run_channel_join},
    {401, whole(Forwarding::Membership), &run_channel_part},
    {830, same(by<protocol::parse_830>, Forwarding::Watched), &run_channel_member_names},
    {827, whole(Forwarding::Watched), &run_full_channel_list},
    {8114, whole(Forwarding::Watched, true), &run_channel_add},
    {820, same(by<protocol::parse_820>, Forwarding::Watched, true), &run_channel_clear},
    {10207, same(by<protocol::parse_10207>, Forwarding::Watched, true), &run_channel_drop},
    {10211, same(by<protocol::parse_whitespace_pair_message>, Forwarding::Watched, true), &run_channel_voice_change},
    {10212, same(by<protocol::parse_whitespace_pair_message>, Forwarding::Watched, true), &run_channel_voice_change},
    {10209, same(by<protocol::parse_channel_mode>, Forwarding::Watched, true), &run_channel_mode},
    {420, same(by<protocol::parse_channel_ban_command>, Forwarding::Watched, true), &run_channel_bans},
    {422, same(by<protocol::parse_channel_ban_command>, Forwarding::Watched, true), &run_channel_bans},
    {423, same(by<protocol::parse_channel_ban_command>, Forwarding::Watched, true), &run_channel_bans},
    {424, same(by<protocol::parse_channel_ban_command>, Forwarding::Watched, true), &run_channel_bans},
    {8111, same(by<protocol::parse_channel_ban_command>, Forwarding::Watched, true), &run_channel_bans},
    {10204, same(by<protocol::parse_channel_op_change>, Forwarding::Watched, true), &run_channel_operator_change},
    {10205, same(by<protocol::parse_channel_op_change>, Forwarding::Watched, true), &run_channel_operator_change},
    {10208, same(by<protocol::parse_10208>, Forwarding::Watched, true), &run_channel_ops_text},
    {402, dropped(by<protocol::parse_public_message>, Forwarding::ChannelQuery, true), &run_channel_text},
    {403, dropped(by<protocol::parse_public_message>, Forwarding::ChannelQuery, true), &run_channel_text},
    {824, same(by<protocol::parse_824>, Forwarding::Watched, true), &run_channel_emote},
    {8118, same(by<protocol::parse_8118>, Forwarding::Watched, true), &run_channel_ops_text},
};

}  // namespace brellix::features::catalogue
