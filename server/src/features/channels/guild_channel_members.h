// Channels shared with the guild (every channel that is neither private nor
// anonymous) as their members see them: a local member's join, part, text
// and a topic change told to the peers offering chat, and a guild peer's
// user joining, leaving and speaking shown to the local members. Only joins
// that were announced are ever parted.
// Works through the shared-channel context the guild service holds; without
// one no channel message leaves or is shown. The channel registry and the
// announced-membership set are each locked for one step, neither across the
// other or a delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "features/peering/peering.h"

namespace brellix::features {

// 1 to 32 bytes without NUL, LF or CR, ASCII letters lower-cased; none for
// any other name.
std::optional<std::string> guild_channel_key(std::string_view name);

// The key and stored name of a channel shared with the guild; none when it
// is not shared or no shared-channel context is attached.
std::optional<std::pair<std::string, std::string>> shared_guild_channel(GuildService& guild,
                                                                        std::string_view channel);

// A member of this server (or of a linked one) joined or left: a join is
// recorded as announced, a part goes out only for an announced join.
void announce_guild_channel_membership(GuildService& guild, bool joined, std::string_view nick,
                                       std::uint64_t shared, std::uint8_t speed, std::string_view channel);
// The same for a local user, its current figures looked up first: a join of
// a user not online here (or of a guild peer's user, or a console entry) is
// dropped, a part of a user gone goes out with zero figures.
void announce_local_guild_membership(GuildService& guild, bool joined, std::string_view nick,
                                     std::string_view channel);
// `payload`: the channel, a space and the text (402), or the text between
// double quotes (824).
void relay_channel_text_to_guild_peers(GuildService& guild, bool emote, std::string_view nick,
                                       std::string_view payload);
void announce_guild_channel_topic(GuildService& guild, std::string_view channel, std::string_view topic);

// A guild peer's user as the local members of a channel see it.
struct GuildChannelSubject {
  std::optional<std::string> shown_name;  // none: it has no name here
  std::uint64_t shared = 0;
  std::uint8_t link_speed = 0;
  std::uint8_t level = 1;
  bool hidden = false;
};
// Its join or part told to the channel's local members; nothing for a
// hidden user or one without a name here.
void show_guild_member_presence(GuildService& guild, const GuildChannelSubject& user, std::string_view channel,
                                bool joined);
// Its public message (403) or emote (824, the text put in double quotes)
// delivered to the channel's local members.
void deliver_guild_member_text(GuildService& guild, const GuildChannelSubject& user, std::string_view channel,
                               const std::string& said, bool emote);

}  // namespace brellix::features
