// A guild service for tests: remote users and peers set by the test, a
// readable encoding of the guild messages ("9080 srv sender type ...") and
// the peers it was asked to close.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "features/peering/guild_service.h"
#include "registry/session_key.h"
#include "protocol/text_payload.h"

namespace brellix::features::testing {

class FakeGuild : public GuildService {
 public:
  GuildPeerTable& peer_table() override { return table_; }

  RemoteUserLookup find_remote_user(std::string_view nick) override {
    if (poisoned) return std::unexpected(GuildLookupPoisoned{});
    auto user = user_of(nick);
    if (!user) return std::optional<RemoteGuildUser>();
    return user;
  }
  PresenceAnswer presence_contains(std::string_view lower_nick) override {
    if (poisoned) return PresenceAnswer::Poisoned;
    return user_of(lower_nick) ? PresenceAnswer::Present : PresenceAnswer::Absent;
  }
  std::optional<RemoteGuildUser> resolve_remote_user(std::string_view nick) override {
    if (poisoned) return std::nullopt;
    return user_of(nick);
  }
  std::optional<RemoteGuildUser> present_remote_user(const RemoteGuildUser& user) override {
    if (unshown.contains(user.nick)) return std::nullopt;
    RemoteGuildUser shown = user;
    if (auto renamed = renames.find(user.nick); renamed != renames.end()) shown.nick = renamed->second;
    return shown;
  }
  std::optional<std::vector<RemoteGuildUser>> peer_users(std::string_view lower_server) override {
    std::vector<RemoteGuildUser> out;
    for (const auto& user : users) {
      if (registry::name_key(user.peer) == lower_server) out.push_back(user);
    }
    return out;
  }
  PresenceFigures presence_figures(std::string_view lower_server) override {
    auto listed = peer_users(lower_server);
    return {listed ? listed->size() : 0, 7};
  }
  LocalGuildIdentity read_local_guild_identity() override { return {"home.example", "HM"}; }
  std::optional<protocol::SharedBytes> encode_guild_message(const GuildOutbound& message) override {
    std::string text = std::visit(
        [](const auto& m) -> std::string {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, GuildPrivateMessage>) {
            return "9030 " + m.server + " " + m.target + " " + m.sender + " " + m.text;
          } else if constexpr (std::is_same_v<M, GuildUserRelay>) {
            return "9080 " + m.server + " " + m.sender + " " + std::to_string(m.relayed_type) + " " +
                   std::to_string(m.address) + " " + std::to_string(m.port) + " " + m.body;
          } else {
            return std::string(m.code ? "9065 " : "9063 ") + m.server + " " + m.target + " " + m.nick + " " +
                   m.filename + (m.code ? " " + std::to_string(*m.code) : "");
          }
        },
        message);
    if (refuse_encoding) return std::nullopt;
    return protocol::SharedBytes::copy_of(text);
  }
  void drop_peer_on_queue_overflow(std::string_view server_name) override {
    std::lock_guard lock(mutex_);
    dropped.emplace_back(server_name);
  }
  std::optional<std::pair<std::string, std::string>> find_shared_channel(std::string_view channel) override {
    for (const auto& [key, name] : shared_channels) {
      if (key == registry::name_key(channel)) return std::make_pair(key, name);
    }
    return std::nullopt;
  }
  std::vector<GuildChannelMember> guild_channel_members(std::string_view channel) override {
    auto found = channel_members.find(registry::name_key(channel));
    return found == channel_members.end() ? std::vector<GuildChannelMember>{} : found->second;
  }
  bool channel_relay_available() override { return channel_relay; }
  void relay_channel_text_to_guild(bool emote, std::string_view sender, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    channel_texts.push_back((emote ? "emote " : "text ") + std::string(sender) + " " + std::string(payload));
  }
  void wake_peer(std::string_view server_name) override {
    std::lock_guard lock(mutex_);
    woken.emplace_back(server_name);
  }
  std::optional<GuildClusterState> read_cluster_state() override {
    std::lock_guard lock(mutex_);
    return cluster;
  }
  bool apply_stored_guild_peers(std::vector<guild::GuildPeerWithKey> peers) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& peer : peers) names.push_back(peer.hostname);
    applied.push_back(std::move(names));
    return apply_succeeds;
  }

  // A connected peer offering `capabilities`; the receiver of its queue.
  runtime::QueueReceiver<protocol::SharedBytes> connect_peer(std::string server, std::vector<std::uint8_t> capabilities,
                                                             std::uint64_t byte_limit = 1 << 20) {
    auto [sender, receiver] = runtime::make_unbounded_queue<protocol::SharedBytes>();
    GuildPeerSession session{.capabilities = std::move(capabilities), .outbound = std::move(sender)};
    session.byte_limit = byte_limit;
    session.connected_since = 1000;
    auto guard = table_.lock();
    GuildPeerEntry& entry = (**guard)[server];
    entry.server_name = server;
    entry.session = std::move(session);
    return std::move(receiver);
  }
  GuildPeerEntry& peer_entry(const std::string& server) {
    auto guard = table_.lock();
    GuildPeerEntry& entry = (**guard)[server];
    entry.server_name = server;
    return entry;
  }
  void poison_peer_table() {
    try {
      auto guard = table_.lock();
      throw 1;
    } catch (int) {
    }
  }

  std::vector<RemoteGuildUser> users;
  std::map<std::string, std::string> renames;
  std::set<std::string> unshown;  // nicks that have no name here
  std::map<std::string, std::vector<GuildChannelMember>> channel_members;  // by channel key
  std::vector<std::pair<std::string, std::string>> shared_channels;  // key, display name
  std::vector<std::string> dropped;
  std::vector<std::string> woken;
  std::vector<std::string> channel_texts;
  bool channel_relay = true;
  std::optional<GuildClusterState> cluster = GuildClusterState{};  // none: unreadable
  std::vector<std::vector<std::string>> applied;                  // host names of each applied reload
  bool apply_succeeds = true;
  bool refuse_encoding = false;
  bool poisoned = false;

 private:
  std::optional<RemoteGuildUser> user_of(std::string_view nick) {
    for (const auto& user : users) {
      if (registry::name_key(user.nick) == registry::name_key(nick)) return user;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  GuildPeerTable table_;
};

inline RemoteGuildUser guild_user(std::string peer, std::string nick) {
  RemoteGuildUser user;
  user.peer = std::move(peer);
  user.nick = std::move(nick);
  return user;
}

inline std::vector<std::string> drain_texts(runtime::QueueReceiver<protocol::SharedBytes>& receiver) {
  std::vector<std::string> out;
  while (auto frame = receiver.try_receive()) out.push_back(frame->to_string());
  return out;
}

}  // namespace brellix::features::testing
