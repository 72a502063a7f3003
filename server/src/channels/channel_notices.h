// Notices about a channel's members, built from the live registry: the
// "Server" channel notices of kicks, level, limit, topic and voice changes,
// flood muzzles and operators set by linked servers; the member frames that
// level changes and cloaking cause for the members who may or may no longer
// see a cloaked user. Each holds the registry mutex for one pass; deliveries
// returned are pushed by the caller after it (the muzzle and server-operator
// notices deliver themselves, after releasing the mutex).
// Any thread; rendering takes the language-pack read lock after the
// registry mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_registry.h"

namespace brellix::channels {

MembershipResult<std::vector<MemberDelivery>> notify_channel_kick(const ChannelContext& context,
                                                                  std::string_view channel, std::string_view actor,
                                                                  bool actor_cloaked, std::string_view target,
                                                                  std::string_view reason);
MembershipResult<std::vector<MemberDelivery>> notify_channel_level_change(const ChannelContext& context,
                                                                          std::string_view channel,
                                                                          std::string_view actor, bool actor_cloaked,
                                                                          std::string_view level_text);
MembershipResult<std::vector<MemberDelivery>> notify_channel_limit_change(const ChannelContext& context,
                                                                          std::string_view channel,
                                                                          std::string_view actor, bool actor_cloaked,
                                                                          std::uint16_t limit);
MembershipResult<std::vector<MemberDelivery>> notify_channel_topic_change(const ChannelContext& context,
                                                                          std::string_view channel,
                                                                          std::string_view level_text,
                                                                          std::string_view actor,
                                                                          std::string_view topic);
// To the channel's operators only.
MembershipResult<std::vector<MemberDelivery>> notify_channel_voice_change(const ChannelContext& context,
                                                                          std::string_view channel,
                                                                          std::string_view actor,
                                                                          std::string_view target, bool voiced,
                                                                          bool by_server);
MembershipResult<void> broadcast_channel_public_notice(const ChannelContext& context, std::string_view channel,
                                                       std::string_view flooder, bool tell_flooder);
// A linked server's channel notice: the text, as it is, to every local
// member as a channel-public notice. No such channel: nothing, and no error.
MembershipResult<void> broadcast_channel_notice_text(const ChannelContext& context, std::string_view channel,
                                                     std::string_view text);
MembershipResult<void> notify_server_channel_operator(const ChannelContext& context, std::string_view user,
                                                      std::string_view channel, std::string_view server_alias);

// --- level changes and cloaking ---------------------------------------------

// Writes the new level into every member record of the nickname; 255 done,
// 7 poisoned.
std::uint8_t project_member_level(const ChannelContext& context, std::string_view nickname, UserLevel level);

struct LevelChangeSubject {
  std::string nickname;
  std::uint64_t share_count = 0;
  bool cloaked = false;
  std::uint8_t link_speed = 0;
};
// The 407 (promotion to 2+) or 406 (demotion below 2) frames a cloaked user's
// level change causes for the non-operators of the named channels.
MembershipResult<std::vector<MemberDelivery>> refresh_channels_after_level_change(
    const ChannelContext& context, const std::vector<std::string>& channels, const LevelChangeSubject& subject,
    std::optional<SessionKey> session, UserLevel old_level, UserLevel new_level);

// A cloaking (407) or uncloaking (406) user as the members of level 0-1 of
// the user's channels see it; the user's member records take the flag.
MembershipResult<std::vector<MemberDelivery>> apply_cloak_channel_visibility(const ChannelContext& context,
                                                                             const SessionKey& session, bool cloaked);

struct LinkedMemberEntry {
  std::string nickname;
  std::uint64_t share_count = 0;
  std::uint8_t link_speed = 0;
};
MembershipResult<std::vector<MemberDelivery>> apply_linked_cloak_channel_visibility(
    const ChannelContext& context, const std::vector<std::string>& channels, const LinkedMemberEntry& user,
    UserLevel level, bool cloaked);

}  // namespace brellix::channels
