// The guild's side of the channels it shares with the peers: the start-of-
// session snapshot, a peer's joins, parts and text recorded in the presence
// of its users before the channel feature shows them to the local members,
// what of them the linked servers are told, and the command handlers' view
// of the guild. What a member's join, part, text or a topic does to a
// channel and its members lives with the channel feature
// (features/channels/guild_channel_members.h).
// Works through the channel context the guild service reaches on the
// command side; without one no channel message leaves or is shown. Channel
// registry, presence and the announced-membership set are each locked for
// one step; none is held across another or a delivery.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "features/channels/guild_channel_members.h"
#include "guild/guild_dispatch.h"

namespace brellix::guild {

// The start-of-session snapshot: one 9020 per member of each shared channel
// and its 9024; records each announced membership.
std::vector<wire::GuildMessage> build_channel_snapshot(GuildService& service, std::string_view server_name);

// A remote user as the local members of a channel see it.
features::GuildChannelSubject channel_subject(const RemoteUser& user);
// A remote user's join or part shown to the local members of the channel
// (not for a hidden user or one without a visible name).
void announce_guild_channel_membership(GuildService& service, const RemoteUser& user, std::string_view channel,
                                       bool joined);
// A remote user's join, part and text in a shared channel, passed on to the
// linked servers under its label: each join once, a part only after its
// join, text only while joined.
void relay_channel_membership_to_links(GuildService& service, const RemoteUser& user, std::string_view channel,
                                       bool joined);
void relay_channel_text_to_links(GuildService& service, const RemoteUser& user, std::string_view channel,
                                 std::string_view text, bool emote);

// What a new link's peer is told of the guild: every labelled remote user
// as it is presented, and the channel joins shown to the links (label,
// channel name as stored here, else as the peer sent it).
struct LinkPresentationSnapshot {
  std::vector<LinkUserOnline> users;
  std::vector<std::pair<std::string, std::string>> memberships;
};
LinkPresentationSnapshot link_presentation_snapshot(GuildService& service);

// The peers' users in a local channel shared with the guild, for the
// channel's member lists (names, join): hidden users and users without a
// name here are left out; empty without the channel context, for a channel
// not shared, or when the presence table cannot be read (logged).
std::vector<features::GuildChannelMember> get_guild_channel_members(GuildService& service, std::string_view channel);

// A peer's 9020/9021 and 9022/9023.
void handle_channel_membership(GuildService& service, PeerContext& peer, const wire::ChannelMembership& message,
                               bool joined);
void handle_channel_text(GuildService& service, PeerContext& peer, const wire::ChannelSpeech& message, bool emote);

}  // namespace brellix::guild
