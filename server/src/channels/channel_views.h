// Read-mostly views of the live registry for channel commands and other
// subsystems: the acting user's rights, a channel as an actor sees it, the
// names users bear in a channel, channel and member lists, a session's
// channels, and the shown share counts of members. Each takes the registry
// mutex once and returns owned copies.
// Any thread; only the registry mutex is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/channel_frames.h"
#include "channels/channel_registry.h"
#include "protocol/text_payload.h"

namespace brellix::channels {

// --- acting-user checks ---------------------------------------------------

struct ChannelBanAuthority {
  std::string channel_name;
  std::vector<std::string> bans;
  bool stored = false;
};
// PermissionDenied for a level 0-1 requester who is not a listed operator.
MembershipResult<std::optional<ChannelBanAuthority>> authorize_channel_operator(const ChannelContext& context,
                                                                                std::string_view nickname,
                                                                                UserLevel level,
                                                                                std::string_view channel);

struct ChannelActorView {
  UserLevel min_level = 0;
  std::string channel_name;
  std::vector<std::string> voices;
  bool stored = false;
  bool moderated = false;
  bool actor_is_operator = false;
};
MembershipResult<std::optional<ChannelActorView>> inspect_channel_for_actor(const ChannelContext& context,
                                                                            std::string_view nickname,
                                                                            UserLevel level,
                                                                            std::string_view channel);

struct VisibleChannelName {
  std::string key;
  std::string channel_name;
};
// None for an invalid name, a missing, private or anonymous channel.
MembershipResult<std::optional<VisibleChannelName>> visible_channel_name(const ChannelContext& context,
                                                                         std::string_view channel);

// The user's name in the channel; the fallback is the channel's label text
// (display) or "Operator" (sender). The name itself for an unknown channel.
MembershipResult<std::string> channel_display_name_for(const ChannelContext& context, std::string_view channel,
                                                       std::string_view user);
MembershipResult<std::string> channel_sender_name_for(const ChannelContext& context, std::string_view channel,
                                                      std::string_view user);

// Removes an existing, empty channel without the REGISTERED mode;
// InvalidChannel in every other case.
MembershipResult<void> remove_idle_channel(const ChannelContext& context, std::string_view channel);

// --- channel and member lists ---------------------------------------------

struct ChannelListMember {
  UserLevel level = 0;
  std::string nickname;
  std::string shown_name;
  bool is_operator = false;
  bool voice = false;
};

struct ChannelListEntry {
  UserLevel min_level = 0;
  std::string name;
  std::string topic;
  std::uint64_t member_count = 0;
  std::vector<ChannelListMember> members;
  std::vector<std::string> operators;
  std::vector<std::string> voices;
  std::uint64_t modes = 0;
  std::optional<std::string> anonymous_label;
  bool registered = false;
  bool is_private = false;
  std::uint16_t member_limit = 0;
};
// Every live channel in creation order.
MembershipResult<std::vector<ChannelListEntry>> collect_channel_list(const ChannelContext& context);

struct ChannelPageEntry {
  UserLevel min_level = 0;
  std::string name;
  std::string topic;
  std::string motd;
  std::uint64_t member_count = 0;
  std::vector<std::string> operators;
  std::vector<std::string> voices;
  std::vector<std::string> bans;
  std::uint64_t modes = 0;
  std::uint16_t member_limit = 0;
  bool stored = false;
  bool is_private = false;
  bool anonymous = false;
};
struct ChannelPage {
  std::vector<ChannelPageEntry> entries;
  std::optional<std::string> next_cursor;
  std::size_t channel_count = 0;
  std::uint64_t generation = 0;
};
// Channels in key order after the cursor's key.
MembershipResult<ChannelPage> list_channel_page(const ChannelContext& context, std::optional<std::string_view> cursor,
                                                std::uint16_t page_size);

struct ChannelMemberEntry {
  std::string shown_name;
  SessionKey session_key;
  bool cloaked = false;
};
struct ChannelMembers {
  std::string channel_name;
  std::vector<ChannelMemberEntry> members;
  bool anonymous = false;
};
struct NoSuchChannel {};
struct MembersRefused {};
using ChannelMembersAnswer = std::variant<ChannelMembers, NoSuchChannel, MembersRefused>;
MembershipResult<ChannelMembersAnswer> query_channel_members(const ChannelContext& context, const SessionKey& requester,
                                                             UserLevel level, std::string_view channel, protocol::Encoding encoding);

// Sorted by bytes; empty for an unknown session or a poisoned mutex.
std::vector<std::string> list_session_channel_names(const ChannelContext& context, const SessionKey& session);
// In creation order; StaleSession for an unregistered session.
MembershipResult<std::vector<std::string>> list_session_channels_ordered(const ChannelContext& context,
                                                                         const SessionKey& session);
MembershipResult<std::vector<std::string>> order_existing_channel_names(const ChannelContext& context,
                                                                        const std::vector<std::string>& names);
MembershipResult<void> set_member_share_count(const ChannelContext& context, const SessionKey& session,
                                              std::uint64_t share_count);

// --- member entry lists ---------------------------------------------------

std::vector<const ChannelMember*> distinct_members(const std::vector<ChannelMember>& members);
// Distinct members sorted by name; cloaked ones only for viewers of level 2+.
MembershipResult<std::vector<PresenceSubject>> list_channel_members_for_viewer(const ChannelContext& context,
                                                                               std::string_view channel,
                                                                               UserLevel viewer_level);

}  // namespace brellix::channels
