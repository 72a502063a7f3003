#include "guild/guild_channels.h"
#include "guild/guild_linked_users.h"

#include <algorithm>
#include <map>
#include <utility>

#include "channels/channel_links.h"
#include "channels/channel_registry.h"
#include "channels/channel_text.h"
#include "channels/channel_views.h"
#include "channels/member_delivery.h"
#include "features/channels/channel_invite.h"
#include "features/channels/channel_relays.h"
#include "features/channels/guild_channel_parts.h"
#include "features/messaging/message_delivery.h"
#include "features/peering/guild_relay.h"
#include "guild/wire/wire_fields.h"
#include "observability/event_line.h"
#include "registry/online_users.h"
#include "registry/session_key.h"

namespace brellix::guild {

namespace {

constexpr std::uint8_t kCapabilityChat = 0;
constexpr std::uint8_t kMaxSpeed = 10;

std::shared_ptr<const channels::ChannelContext> channel_context(GuildService& service) {
  return service.attachments().channels;
}

// 1 to 32 bytes without NUL, LF or CR, ASCII letters lower-cased.
std::optional<std::string> channel_key(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return wire::ascii_lower(name);
}

bool remote_guild_user(GuildService& service, std::string_view nick) {
  return service.presence_contains(registry::name_key(nick)) != features::PresenceAnswer::Absent;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> shared_channel(GuildService& service, std::string_view channel) {
  auto context = channel_context(service);
  if (!context) return std::nullopt;
  auto visible = channels::visible_channel_name(*context, channel);
  if (!visible) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=shared-channel");
    return std::nullopt;
  }
  if (!*visible) return std::nullopt;
  return std::make_pair((*visible)->key, (*visible)->channel_name);
}

std::vector<features::GuildChannelMember> get_guild_channel_members(GuildService& service, std::string_view channel) {
  std::vector<features::GuildChannelMember> members;
  if (!channel_context(service)) return members;
  auto found = shared_channel(service, channel);
  if (!found) return members;
  auto users = service.presence().channel_users(found->first);
  if (!users) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=channel-members");
    return members;
  }
  for (const auto& user : *users) {
    if (user.is_hidden() || !user.visible_name) continue;
    members.push_back({*user.visible_name, user.shared, user.speed});
  }
  return members;
}

void announce_channel_membership(GuildService& service, bool joined, std::string_view nick, std::uint64_t shared,
                                 std::uint8_t speed, std::string_view channel) {
  if (!wire::is_valid_guild_token(nick) || !channel_context(service)) return;
  const std::string lower = registry::name_key(nick);
  const std::string server = service.read_local_guild_identity().server_name;
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(shared, UINT32_MAX));
  const auto clamped = std::min(speed, kMaxSpeed);
  wire::GuildMessage message;
  if (joined) {
    auto found = shared_channel(service, channel);
    if (!found) return;
    if (auto announced = service.announced_memberships().lock()) (*announced)->emplace(lower, found->first);
    message = wire::ChannelJoin{{server, found->second, std::string(nick), count, clamped}};
  } else {
    auto key = channel_key(channel);
    if (!key) return;
    auto announced = service.announced_memberships().lock();
    if (!announced || (*announced)->erase(std::make_pair(lower, *key)) == 0) return;
    message = wire::ChannelPart{{server, std::string(channel), std::string(nick), count, clamped}};
  }
  service.send_to_peers(service.collect_peer_senders(kCapabilityChat), message);
}

void announce_local_membership(GuildService& service, bool joined, std::string_view nick, std::string_view channel) {
  if (remote_guild_user(service, nick)) return;
  std::optional<registry::OnlineUserRecord> user;
  if (service.registry()) {
    auto found = registry::snapshot_online_user(*service.registry(), registry::name_key(nick));
    if (found && *found) user = std::move(**found);
  }
  if (user && user->level >= 5) return;
  if (!user) {
    if (joined) return;
    announce_channel_membership(service, false, nick, 0, 0, channel);
    return;
  }
  announce_channel_membership(service, joined, user->nick, user->share_count, user->link_speed, channel);
}

void relay_channel_text_to_peers(GuildService& service, bool emote, std::string_view nick, std::string_view payload) {
  if (!wire::is_valid_guild_token(nick) || !channel_context(service)) return;
  const auto space = payload.find(' ');
  if (space == std::string_view::npos) return;
  const std::string_view channel = payload.substr(0, space);
  std::string_view text = payload.substr(space + 1);
  if (emote) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return;
    text = text.substr(1, text.size() - 2);
  }
  auto found = shared_channel(service, channel);
  if (!found) return;
  const std::string server = service.read_local_guild_identity().server_name;
  wire::ChannelSpeech speech{server, found->second, std::string(nick), std::string(text)};
  if (emote) {
    service.send_to_peers(service.collect_peer_senders(kCapabilityChat), wire::ChannelEmote{speech});
  } else {
    service.send_to_peers(service.collect_peer_senders(kCapabilityChat), wire::ChannelText{speech});
  }
}

void announce_channel_topic(GuildService& service, std::string_view channel, std::string_view topic) {
  auto found = shared_channel(service, channel);
  if (!found) return;
  service.send_to_peers(service.collect_peer_senders(kCapabilityChat),
                        wire::ChannelTopic{service.read_local_guild_identity().server_name, found->second,
                                           std::string(topic)});
}

std::vector<wire::GuildMessage> build_channel_snapshot(GuildService& service, std::string_view server_name) {
  std::vector<wire::GuildMessage> messages;
  auto context = channel_context(service);
  if (!context) return messages;
  auto listed = channels::list_shared_channels(*context);
  if (!listed) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=shared-channels");
    return messages;
  }
  std::vector<std::pair<std::string, std::string>> announced;
  for (const auto& channel : *listed) {
    // A channel the registry no longer knows still goes out under its
    // listed name and topic, with only its members on linked servers.
    std::string name = channel.name;
    std::string topic = channel.topic;
    std::vector<LinkChannelMember> members;
    auto snapshot = channels::snapshot_channel_for_peer(*context, channel.name);
    if (!snapshot) {
      observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=channel-snapshot");
    } else if (*snapshot) {
      name = (*snapshot)->name;
      topic = (*snapshot)->topic;
      for (const auto& member : (*snapshot)->members) {
        if (remote_guild_user(service, member.shown_name)) continue;
        members.push_back(LinkChannelMember{member.shown_name, member.share_count, false, member.link_speed});
      }
    }
    for (auto& member : link_channel_members(service, channel.name)) members.push_back(std::move(member));
    const auto key = channel_key(name);
    for (const auto& member : members) {
      if (!wire::is_valid_guild_token(member.nick)) continue;
      messages.emplace_back(wire::ChannelJoin{{std::string(server_name), name, member.nick,
                                               static_cast<std::uint32_t>(std::min<std::uint64_t>(member.shared,
                                                                                                  UINT32_MAX)),
                                               std::min(member.speed, kMaxSpeed)}});
      if (key) announced.emplace_back(registry::name_key(member.nick), *key);
    }
    messages.emplace_back(wire::ChannelTopic{std::string(server_name), std::move(name), std::move(topic)});
  }
  if (auto set = service.announced_memberships().lock()) {
    for (auto& pair : announced) (*set)->insert(std::move(pair));
  }
  return messages;
}

// --- a peer's users in shared channels

namespace {

void show_membership(const channels::ChannelContext& context, const RemoteUser& user, std::string_view channel,
                     bool joined) {
  if (user.is_hidden() || !user.visible_name) return;
  auto visible = channels::visible_channel_name(context, channel);
  if (!visible) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=shared-channel");
    return;
  }
  if (!*visible) return;
  channels::RemotePresence subject{*user.visible_name, user.shared, user.speed, user.level, false};
  auto notices = channels::prepare_channel_presence_notices(context, subject, (*visible)->channel_name, joined, false,
                                                            {});
  if (!notices) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=channel-membership-notice");
    return;
  }
  (void)channels::deliver_member_frames(std::move(*notices));
}

void deliver_guild_channel_text(const channels::ChannelContext& context, const RemoteUser& user,
                                std::string_view channel, const std::string& said, bool emote) {
  if (!user.visible_name) return;
  auto visible = channels::visible_channel_name(context, channel);
  if (!visible) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=shared-channel");
    return;
  }
  if (!*visible) return;
  const std::string text = emote ? "\"" + said + "\"" : said;
  channels::LinkedChannelText linked;
  linked.message_type = emote ? 824 : 403;
  linked.sender = *user.visible_name;
  linked.level = user.level;
  linked.cloaked = user.is_hidden();
  linked.gate = true;
  linked.channel = (*visible)->channel_name;
  linked.text = text;
  linked.encoding = protocol::Encoding::Utf8;
  linked.byte_limit = static_cast<std::uint16_t>(std::min<std::uint64_t>(context.max_payload, 65535));
  if (!channels::fan_out_linked_channel_text(context, linked)) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=channel-text");
  }
}

}  // namespace

void announce_guild_channel_membership(GuildService& service, const RemoteUser& user, std::string_view channel,
                                       bool joined) {
  if (auto context = channel_context(service)) show_membership(*context, user, channel, joined);
}

void relay_channel_membership_to_links(GuildService& service, const RemoteUser& user, std::string_view channel,
                                       bool joined) {
  if (!user.label || !channel_context(service)) return;
  const std::string label = registry::name_key(*user.label);
  std::string shown(channel);
  if (joined) {
    auto found = shared_channel(service, channel);
    if (!found) return;
    auto presented = service.link_presentations().lock();
    if (!presented || !(*presented)->emplace(label, found->first).second) return;
    shown = found->second;
  } else {
    auto key = channel_key(channel);
    if (!key) return;
    {
      auto presented = service.link_presentations().lock();
      if (!presented || (*presented)->erase(std::make_pair(label, *key)) == 0) return;
    }
    if (auto found = shared_channel(service, channel)) shown = found->second;
  }
  (void)service.queue_link_event(LinkChannelMembership{joined, *user.label, std::move(shown)});
}

void relay_channel_text_to_links(GuildService& service, const RemoteUser& user, std::string_view channel,
                                 std::string_view text, bool emote) {
  if (!user.label || !channel_context(service)) return;
  auto found = shared_channel(service, channel);
  if (!found) return;
  {
    auto presented = service.link_presentations().lock();
    if (!presented || !(*presented)->contains(std::make_pair(registry::name_key(*user.label), found->first))) return;
  }
  std::string payload = found->second + " ";
  if (emote) {
    payload += "\"";
    payload += text;
    payload += "\"";
  } else {
    payload += text;
  }
  (void)service.queue_link_event(
      LinkChannelText{static_cast<std::uint16_t>(emote ? 824 : 402), *user.label, found->second, std::move(payload)});
}

LinkPresentationSnapshot link_presentation_snapshot(GuildService& service) {
  LinkPresentationSnapshot snapshot;
  auto users = service.presence().labelled_users();
  if (!users) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=link-presentations");
    return snapshot;
  }
  std::map<std::string, const RemoteUser*> by_label;
  for (const auto& user : *users) {
    if (auto record = link_presentation_record(user)) snapshot.users.push_back(std::move(*record));
    by_label.emplace(registry::name_key(*user.label), &user);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  if (auto presented = service.link_presentations().lock()) pairs.assign((*presented)->begin(), (*presented)->end());
  for (const auto& [label, key] : pairs) {
    auto user = by_label.find(label);
    if (user == by_label.end()) continue;
    auto joined = user->second->channels.find(key);
    std::string name = joined != user->second->channels.end() ? joined->second : key;
    if (auto found = shared_channel(service, name)) name = found->second;
    snapshot.memberships.emplace_back(*user->second->label, std::move(name));
  }
  return snapshot;
}

void handle_channel_membership(GuildService& service, PeerContext& peer, const wire::ChannelMembership& message,
                               bool joined) {
  const std::uint16_t type = joined ? 9020 : 9021;
  if (!find_session_user(service, peer, message.nick)) {
    (void)service.try_send_to_peer(peer.sender, wire::PeerError{type, kPeerErrorUnknownUser, {}});
    return;
  }
  auto context = channel_context(service);
  if (!context) return;
  auto key = channel_key(message.channel);
  if (!key) return;
  if (joined) {
    auto changed = service.presence().add_channel(peer.peer_key, peer.token, message.nick, *key, message.channel);
    if (!changed) {
      observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=channel-join");
    } else if (*changed) {
      show_membership(*context, **changed, message.channel, true);
      relay_channel_membership_to_links(service, **changed, message.channel, true);
    }
    return;
  }
  auto changed = service.presence().remove_channel(peer.peer_key, peer.token, message.nick, *key);
  if (!changed) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=channel-part");
  } else if (*changed) {
    show_membership(*context, (*changed)->first, (*changed)->second, false);
    relay_channel_membership_to_links(service, (*changed)->first, (*changed)->second, false);
  }
}

void handle_channel_text(GuildService& service, PeerContext& peer, const wire::ChannelSpeech& message, bool emote) {
  auto user = find_session_user(service, peer, message.nick);
  if (!user) {
    (void)service.try_send_to_peer(peer.sender, wire::PeerError{static_cast<std::uint16_t>(emote ? 9023 : 9022),
                                                                kPeerErrorUnknownUser, {}});
    return;
  }
  auto key = channel_key(message.channel);
  if (!key) return;
  auto joined = user->channels.find(*key);
  if (joined == user->channels.end()) return;
  if (auto context = channel_context(service)) {
    deliver_guild_channel_text(*context, *user, joined->second, message.text, emote);
  }
  relay_channel_text_to_links(service, *user, joined->second, message.text, emote);
}

// --- the command handlers' view

namespace {

class Directory final : public features::GuildDirectory,
                        public features::GuildChannelParts,
                        public features::GuildChannelAnnouncer,
                        public features::GuildMessageRelay,
                        public features::GuildChannelInviter {
 public:
  explicit Directory(std::shared_ptr<GuildService> service) : service_(std::move(service)) {}

  std::optional<std::vector<std::string>> name_keywords() override { return service_->reserved_names(); }
  std::optional<bool> presence_contains(std::string_view name_key) override {
    const auto visible = service_->presence().visible_contains(name_key);
    const auto label = service_->presence().label_contains(name_key);
    if (visible == features::PresenceAnswer::Poisoned || label == features::PresenceAnswer::Poisoned) {
      return std::nullopt;
    }
    return visible == features::PresenceAnswer::Present || label == features::PresenceAnswer::Present;
  }
  void refresh_user_on_peers(std::string_view name) override { service_->refresh_user_on_peers(name); }
  void refresh_presence_after_channel_clear(const std::vector<std::string>& names,
                                            std::string_view channel) override {
    for (const auto& name : names) announce_local_membership(*service_, false, name, channel);
  }

  runtime::Awaitable<void> announce_channel_membership(std::string_view nick, std::string_view channel,
                                                       bool joined) override {
    announce_local_membership(*service_, joined, nick, channel);
    co_return;
  }
  runtime::Awaitable<void> announce_channel_topic(std::string_view channel, std::string_view topic) override {
    guild::announce_channel_topic(*service_, channel, topic);
    co_return;
  }

  bool guild_presence_resolves(std::string_view target) override {
    auto found = service_->presence().resolve(target);
    return found && *found;
  }
  runtime::Awaitable<bool> relay_private_message_to_guild(std::string_view sender, std::string_view target,
                                                          std::string text) override {
    co_return features::send_guild_private_message(*service_, sender, target, text, false);
  }

  runtime::Awaitable<Answer> offer_channel_invite(std::string target, std::string channel,
                                                  std::string inviter) override {
    const std::uint8_t relayed = features::relay_channel_invite(*service_, inviter, target, channel);
    co_return relayed == 0 ? Answer::Sent : relayed == 1 ? Answer::AlreadyMember : Answer::Unknown;
  }

 private:
  std::shared_ptr<GuildService> service_;
};

}  // namespace

std::shared_ptr<features::GuildDirectory> make_guild_directory(std::shared_ptr<GuildService> service) {
  return std::make_shared<Directory>(std::move(service));
}

}  // namespace brellix::guild
