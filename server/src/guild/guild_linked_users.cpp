#include "guild/guild_linked_users.h"

#include "features/channels/guild_channel_members.h"
#include "guild/guild_channels.h"
#include "guild/wire/wire_fields.h"
#include "observability/event_line.h"
#include "registry/session_key.h"

namespace brellix::guild {

namespace {

constexpr std::uint8_t kAnyPeer = 255;
constexpr std::uint64_t kConsoleLevel = 5;

// A remote guild user's label, or a presence table that cannot tell: not ours
// to announce.
bool held_by_guild(GuildService& service, std::string_view nick) {
  return service.presence_contains(registry::name_key(nick)) != features::PresenceAnswer::Absent;
}

class GuildLinkedUserNotices final : public links::LinkedUserNotices {
 public:
  explicit GuildLinkedUserNotices(std::weak_ptr<GuildService> service) : service_(std::move(service)) {}

  void user_arrived(const registry::RemoteUserRecord& user) override {
    if (auto service = service_.lock()) announce_user_to_peers(*service, user, true);
  }

  // The same login (its time is kept), so a peer updates the user in place
  // and keeps its channels; nothing when nothing the peers see changed.
  void user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after) override {
    auto service = service_.lock();
    if (!service) return;
    if (service->linked_user_online(before, 0) == service->linked_user_online(after, 0)) return;
    announce_user_to_peers(*service, after, false);
  }

  // A departure told after a newer user of the name arrived (from another
  // link) would take that user from the peers: the newer one's own 9010
  // already replaces the old login there.
  void user_gone(std::string_view nick) override {
    auto service = service_.lock();
    if (!service) return;
    if (auto table = service->remote_users()) {
      auto current = table->lookup_remote_user(nick);
      if (current && *current) return;
    }
    announce_user_removed_to_peers(*service, nick);
  }

  void membership_changed(bool joined, std::string_view nick, std::string_view channel) override {
    if (auto service = service_.lock()) announce_link_user_membership(*service, joined, nick, channel);
  }

 private:
  std::weak_ptr<GuildService> service_;
};

}  // namespace

void announce_user_to_peers(GuildService& service, const registry::RemoteUserRecord& user, bool fresh) {
  auto message = service.linked_user_online(user, 0);
  if (!message || held_by_guild(service, user.nick)) return;
  message->login_time = service.linked_login_time(user.nick, fresh);
  service.send_to_peers(service.collect_peer_senders(kAnyPeer), *message);
}

void announce_user_removed_to_peers(GuildService& service, std::string_view nick) {
  if (!wire::is_valid_guild_token(nick) || held_by_guild(service, nick)) return;
  service.forget_linked_login(nick);
  // From here as a local user's departure: its joins forgotten, its 9011.
  service.withdraw_user_from_peers(nick);
}

void announce_link_user_membership(GuildService& service, bool joined, std::string_view nick,
                                   std::string_view channel) {
  if (held_by_guild(service, nick)) return;
  auto table = service.remote_users();
  if (!table) return;
  auto found = table->lookup_remote_user(nick);
  if (!found) return;
  if (*found && (*found)->level != kConsoleLevel) {
    features::announce_guild_channel_membership(service, joined, (*found)->nick, (*found)->status_figure_3,
                                                (*found)->link_speed, channel);
  } else if (!joined) {
    features::announce_guild_channel_membership(service, false, nick, 0, 0, channel);
  }
}

std::vector<LinkChannelMember> link_channel_members(GuildService& service, std::string_view channel) {
  std::vector<LinkChannelMember> members;
  auto table = service.remote_users();
  if (!table) return members;
  auto listed = table->list_remote_channel_members(channel);
  if (!listed) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=link-channel-members");
    return members;
  }
  for (const auto& user : *listed) {
    if (user.level == kConsoleLevel || held_by_guild(service, user.nick)) continue;
    members.push_back(LinkChannelMember{user.nick, user.status_figure_3, (user.flags & 2) != 0, user.link_speed});
  }
  return members;
}

std::vector<wire::UserOnline> linked_users_for_sync(GuildService& service) {
  std::vector<wire::UserOnline> messages;
  auto table = service.remote_users();
  if (!table) return messages;
  auto users = table->list_remote_users();
  if (!users) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=link-users-snapshot");
    return messages;
  }
  messages.reserve(users->size());
  for (const auto& user : *users) {
    if (held_by_guild(service, user.nick)) continue;
    auto message = service.linked_user_online(user, 0);
    if (!message) continue;
    message->login_time = service.linked_login_time(user.nick, false);
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::shared_ptr<links::LinkedUserNotices> make_linked_user_notices(std::weak_ptr<GuildService> service) {
  return std::make_shared<GuildLinkedUserNotices>(std::move(service));
}

}  // namespace brellix::guild
