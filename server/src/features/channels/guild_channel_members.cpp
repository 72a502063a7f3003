#include "features/channels/guild_channel_members.h"

#include <algorithm>
#include <memory>

#include "channels/channel_links.h"
#include "channels/channel_registry.h"
#include "channels/channel_text.h"
#include "channels/channel_views.h"
#include "channels/member_delivery.h"
#include "observability/event_line.h"
#include "registry/online_users.h"
#include "registry/session_key.h"

namespace brellix::features {

namespace {

constexpr std::uint8_t kMaxSpeed = 10;
constexpr std::uint8_t kConsoleLevel = 5;

bool guild_peer_user(GuildService& guild, std::string_view nick) {
  return guild.presence_contains(registry::name_key(nick)) != PresenceAnswer::Absent;
}

// The channel's visible name, logged when the registry cannot be read.
std::optional<std::string> visible_name(const channels::ChannelContext& context, std::string_view channel) {
  auto visible = channels::visible_channel_name(context, channel);
  if (!visible) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=shared-channel");
    return std::nullopt;
  }
  if (!*visible) return std::nullopt;
  return (*visible)->channel_name;
}

}  // namespace

std::optional<std::string> guild_channel_key(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::optional<std::pair<std::string, std::string>> shared_guild_channel(GuildService& guild,
                                                                        std::string_view channel) {
  auto context = guild.shared_channel_context();
  if (!context) return std::nullopt;
  auto visible = channels::visible_channel_name(*context, channel);
  if (!visible) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=shared-channel");
    return std::nullopt;
  }
  if (!*visible) return std::nullopt;
  return std::make_pair((*visible)->key, (*visible)->channel_name);
}

void announce_guild_channel_membership(GuildService& guild, bool joined, std::string_view nick,
                                       std::uint64_t shared, std::uint8_t speed, std::string_view channel) {
  if (!is_valid_guild_token(nick) || !guild.shared_channel_context()) return;
  const std::string lower = registry::name_key(nick);
  GuildMemberPresence presence{joined, {}, std::string(nick),
                               static_cast<std::uint32_t>(std::min<std::uint64_t>(shared, UINT32_MAX)),
                               std::min(speed, kMaxSpeed)};
  if (joined) {
    auto found = shared_guild_channel(guild, channel);
    if (!found) return;
    if (auto announced = guild.announced_memberships().lock()) (*announced)->emplace(lower, found->first);
    presence.channel = found->second;
  } else {
    auto key = guild_channel_key(channel);
    if (!key) return;
    auto announced = guild.announced_memberships().lock();
    if (!announced || (*announced)->erase(std::make_pair(lower, *key)) == 0) return;
    presence.channel = std::string(channel);
  }
  guild.send_to_chat_peers(presence);
}

void announce_local_guild_membership(GuildService& guild, bool joined, std::string_view nick,
                                     std::string_view channel) {
  if (guild_peer_user(guild, nick)) return;
  std::optional<registry::OnlineUserRecord> user;
  if (auto sessions = guild.local_sessions()) {
    auto found = registry::snapshot_online_user(*sessions, registry::name_key(nick));
    if (found && *found) user = std::move(**found);
  }
  if (user && user->level >= kConsoleLevel) return;
  if (!user) {
    if (joined) return;
    announce_guild_channel_membership(guild, false, nick, 0, 0, channel);
    return;
  }
  announce_guild_channel_membership(guild, joined, user->nick, user->share_count, user->link_speed, channel);
}

void relay_channel_text_to_guild_peers(GuildService& guild, bool emote, std::string_view nick,
                                       std::string_view payload) {
  if (!is_valid_guild_token(nick) || !guild.shared_channel_context()) return;
  const auto space = payload.find(' ');
  if (space == std::string_view::npos) return;
  const std::string_view channel = payload.substr(0, space);
  std::string_view text = payload.substr(space + 1);
  if (emote) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return;
    text = text.substr(1, text.size() - 2);
  }
  auto found = shared_guild_channel(guild, channel);
  if (!found) return;
  guild.send_to_chat_peers(GuildMemberSpeech{emote, found->second, std::string(nick), std::string(text)});
}

void announce_guild_channel_topic(GuildService& guild, std::string_view channel, std::string_view topic) {
  auto found = shared_guild_channel(guild, channel);
  if (!found) return;
  guild.send_to_chat_peers(GuildTopicChange{found->second, std::string(topic)});
}

void show_guild_member_presence(GuildService& guild, const GuildChannelSubject& user, std::string_view channel,
                                bool joined) {
  if (user.hidden || !user.shown_name) return;
  auto context = guild.shared_channel_context();
  if (!context) return;
  auto name = visible_name(*context, channel);
  if (!name) return;
  channels::RemotePresence subject{*user.shown_name, user.shared, user.link_speed, user.level, false};
  auto notices = channels::prepare_channel_presence_notices(*context, subject, *name, joined, false, {});
  if (!notices) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=channel-membership-notice");
    return;
  }
  channels::deliver_member_frames(std::move(*notices), channels::ChannelNotificationKind::ChannelMembership);
}

void deliver_guild_member_text(GuildService& guild, const GuildChannelSubject& user, std::string_view channel,
                               const std::string& said, bool emote) {
  if (!user.shown_name) return;
  auto context = guild.shared_channel_context();
  if (!context) return;
  auto name = visible_name(*context, channel);
  if (!name) return;
  const std::string text = emote ? "\"" + said + "\"" : said;
  channels::LinkedChannelText linked;
  linked.message_type = emote ? 824 : 403;
  linked.sender = *user.shown_name;
  linked.level = user.level;
  linked.cloaked = user.hidden;
  linked.gate = true;
  linked.channel = *name;
  linked.text = text;
  linked.encoding = protocol::Encoding::Utf8;
  linked.byte_limit = static_cast<std::uint16_t>(std::min<std::uint64_t>(context->max_payload, 65535));
  if (!channels::fan_out_linked_channel_text(*context, linked)) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=channel-text");
  }
}

}  // namespace brellix::features
