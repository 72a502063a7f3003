#include "guild/guild_channels.h"
#include "guild/guild_linked_users.h"

#include <algorithm>
#include <map>
#include <utility>

#include "channels/channel_links.h"
#include "channels/channel_registry.h"
#include "features/channels/channel_invite.h"
#include "features/channels/channel_relays.h"
#include "features/command/message_delivery.h"
#include "features/peering/guild_relay.h"
#include "guild/wire/wire_fields.h"
#include "observability/event_line.h"
#include "registry/session_key.h"

namespace brellix::guild {

namespace {

constexpr std::uint8_t kMaxSpeed = 10;

std::shared_ptr<const channels::ChannelContext> channel_context(GuildService& service) {
  return service.shared_channel_context();
}

std::optional<std::string> channel_key(std::string_view name) { return features::guild_channel_key(name); }

std::optional<std::pair<std::string, std::string>> shared_channel(GuildService& service, std::string_view channel) {
  return features::shared_guild_channel(service, channel);
}

bool remote_guild_user(GuildService& service, std::string_view nick) {
  return service.presence_contains(registry::name_key(nick)) != features::PresenceAnswer::Absent;
}

}  // namespace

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

features::GuildChannelSubject channel_subject(const RemoteUser& user) {
  return features::GuildChannelSubject{user.visible_name, user.shared, user.speed, user.level, user.is_hidden()};
}

void announce_guild_channel_membership(GuildService& service, const RemoteUser& user, std::string_view channel,
                                       bool joined) {
  features::show_guild_member_presence(service, channel_subject(user), channel, joined);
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
  if (!channel_context(service)) return;
  auto key = channel_key(message.channel);
  if (!key) return;
  if (joined) {
    auto changed = service.presence().add_channel(peer.peer_key, peer.token, message.nick, *key, message.channel);
    if (!changed) {
      observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=channel-join");
    } else if (*changed) {
      features::show_guild_member_presence(service, channel_subject(**changed), message.channel, true);
      relay_channel_membership_to_links(service, **changed, message.channel, true);
    }
    return;
  }
  auto changed = service.presence().remove_channel(peer.peer_key, peer.token, message.nick, *key);
  if (!changed) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=channel-part");
  } else if (*changed) {
    features::show_guild_member_presence(service, channel_subject((*changed)->first), (*changed)->second, false);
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
  features::deliver_guild_member_text(service, channel_subject(*user), joined->second, message.text, emote);
  relay_channel_text_to_links(service, *user, joined->second, message.text, emote);
}

}  // namespace brellix::guild
