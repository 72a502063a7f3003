// Channel membership of linked servers and guild peers: the per-link counts
// of remote members that keep channels alive and add to member counts, the
// bulk synchronisation of one link prepared on a working copy that keeps the
// registry locked until it is committed or abandoned, the presence notices
// (406, 407 and the SERVER_CHANOP notice) about remote users, and the member
// views that list remote and guild members and describe channels to peers.
// Any thread; only the registry mutex is taken. Between a prepare and its
// commit or abandon the caller must call no other registry operation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_frames.h"
#include "channels/channel_registry.h"
#include "protocol/text_payload.h"

namespace brellix::channels {

MembershipResult<void> adjust_linked_channel_presence(const ChannelContext& context, std::uint64_t link,
                                                      std::string_view channel, bool joined);
MembershipResult<void> move_linked_channel_presence(const ChannelContext& context, std::uint64_t old_link,
                                                    std::uint64_t new_link, const std::vector<std::string>& channels);
MembershipResult<void> forget_link_channel_presence(const ChannelContext& context, std::uint64_t link);
MembershipResult<bool> is_channel_defined_by_link(const ChannelContext& context, std::uint64_t link,
                                                  std::string_view channel);

// What this server's lists of a live channel grant a user of a linked
// server who joins it: operator when the operator list names the user,
// else voice when the voice list does. Both false when the channel is not
// live here.
struct ChannelListStanding {
  bool operator_flag = false;
  bool voice = false;
  friend bool operator==(const ChannelListStanding&, const ChannelListStanding&) = default;
};
MembershipResult<ChannelListStanding> query_channel_standing(const ChannelContext& context,
                                                             std::string_view nickname, std::string_view channel);

struct LinkChannelDefinition {
  std::string name;
  std::string topic;
  UserLevel min_level = 1;
  std::uint64_t modes = 0;
  std::optional<std::uint16_t> member_limit;
  // Absent: no setting; present and empty: not anonymous; a text: anonymous.
  std::optional<std::optional<std::string>> anonymous;
  bool attributes_present = false;
};
struct RemoteChannelMembership {
  std::string nickname;
  std::vector<std::string> channels;
};
struct DisplacedChannelMembership {
  std::uint64_t old_link = 0;
  std::vector<std::string> channels;
};
struct LinkChannelGrant {
  std::string channel;
  std::string nickname;
};

MembershipResult<PreparedChannelState> prepare_linked_channel_membership(
    const ChannelContext& context, std::uint64_t link, const std::vector<LinkChannelDefinition>& definitions,
    const std::vector<RemoteChannelMembership>& memberships, const std::vector<LinkChannelGrant>& operator_grants,
    const std::vector<LinkChannelGrant>& voice_grants, const std::vector<DisplacedChannelMembership>& displaced);

// The voice lists of the stored channels among the keys, in creation order.
MembershipResult<std::vector<std::pair<std::string, std::vector<std::string>>>> collect_channel_voice_lists(
    const ChannelContext& context, const std::set<std::string>& keys);

struct RemotePresence {
  std::string nickname;
  std::uint64_t share_count = 0;
  std::uint8_t link_speed = 0;
  UserLevel level = 1;
  bool hidden = false;
};
MembershipResult<std::vector<MemberDelivery>> prepare_channel_presence_notices(
    const ChannelContext& context, const RemotePresence& subject, std::string_view channel, bool joined,
    bool announce_operators, std::string_view server_alias);

// --- member entry lists -----------------------------------------------------

// A member-list reply being assembled by the executor.
struct MemberListReply {
  std::vector<protocol::SharedBytes> frames;
  std::size_t insert_at = 0;
  bool open = true;
  std::optional<std::string> channel;
  bool holds_entries = false;
};
// 255 done, else the error code (8 when the list is closed); all or nothing.
std::uint8_t insert_member_entry_frames(const ChannelContext& context, MemberListReply& reply, UserLevel viewer_level,
                                       protocol::Encoding encoding, const std::vector<PresenceSubject>& entries);

struct ChannelPeerSnapshot {
  std::string name;
  std::string topic;
  std::vector<PresenceSubject> members;
};
MembershipResult<std::optional<ChannelPeerSnapshot>> snapshot_channel_for_peer(const ChannelContext& context,
                                                                               std::string_view channel);
struct SharedChannel {
  std::string key;
  std::string name;
  std::string topic;
};
MembershipResult<std::vector<SharedChannel>> list_shared_channels(const ChannelContext& context);

// Every live channel as a new link's peer is told of it: its definition and
// its local members (kind = level, the nickname as both names), each marked as
// operator or voiced by the channel's own name lists.
struct LinkChannelMember {
  std::uint32_t kind = 0;
  std::string first_name;
  std::string second_name;
  bool operator_flag = false;
  bool voice_flag = false;
};
struct LinkChannelEntry {
  std::string name;
  std::string topic;
  std::vector<LinkChannelMember> members;
  std::vector<std::string> operators;
  std::vector<std::string> voices;
  std::optional<std::string> anonymous_label;
  std::int64_t min_level = 1;
  std::uint64_t modes = 0;
  std::uint16_t member_limit = 0;
};
MembershipResult<std::vector<LinkChannelEntry>> collect_link_channel_list(const ChannelContext& context);

}  // namespace brellix::channels
