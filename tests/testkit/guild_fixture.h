// A guild service for tests: remote users and peers set by the test, a
// readable encoding of the guild messages ("9080 srv sender type ...") and
// the peers it was asked to close.
#pragma once

#include <algorithm>
#include <cstdint>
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
  std::shared_ptr<const channels::ChannelContext> shared_channel_context() override { return channel_context; }
  std::shared_ptr<registry::SessionRegistry> local_sessions() override { return sessions; }
  AnnouncedMemberships& announced_memberships() override { return announced_; }
  void send_to_chat_peers(const GuildChannelOutbound& message) override {
    std::string text = std::visit(
        [](const auto& m) -> std::string {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, GuildMemberPresence>) {
            return std::string(m.joined ? "9020 " : "9021 ") + m.channel + " " + m.nick + " " +
                   std::to_string(m.shared) + " " + std::to_string(m.link_speed);
          } else if constexpr (std::is_same_v<M, GuildMemberSpeech>) {
            return std::string(m.emote ? "9023 " : "9022 ") + m.channel + " " + m.nick + " " + m.text;
          } else {
            return "9024 " + m.channel + " " + m.topic;
          }
        },
        message);
    std::lock_guard lock(mutex_);
    chat_messages.push_back(std::move(text));
  }
  std::vector<GuildRequest> open_peer_requests(const GuildAsk& ask,
                                               runtime::UnboundedSender<GuildQueryEvent> events) override {
    std::lock_guard lock(mutex_);
    std::vector<GuildRequest> made;
    if (const auto* search = std::get_if<GuildSearchAsk>(&ask)) {
      asks.push_back("9050 " + search->requester + " " + std::to_string(search->max_count) + " " + search->query);
      for (const auto& peer : request_peers) made.push_back(GuildRequest{peer, 1, ++last_request_id});
    } else {
      const auto& browse = std::get<GuildBrowseAsk>(ask);
      asks.push_back("9040 " + browse.requester + " " + std::to_string(browse.max_count) + " " + browse.peer + " " +
                     browse.target_nick);
      if (std::find(request_peers.begin(), request_peers.end(), browse.peer) != request_peers.end()) {
        made.push_back(GuildRequest{browse.peer, 1, ++last_request_id});
      }
    }
    if (!made.empty()) request_events.push_back(std::move(events));
    return made;
  }
  void close_peer_requests(const std::vector<GuildRequest>& requests) override {
    std::lock_guard lock(mutex_);
    for (const auto& request : requests) closed_requests.push_back(request);
  }
  bool queue_served_result(const GuildServedRequest&, std::string_view server,
                           const GuildServedResult& result) override {
    std::lock_guard lock(mutex_);
    if (served_budget == 0) return false;
    --served_budget;
    served.push_back(std::visit(
        [&](const auto& record) -> std::string {
          using R = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<R, SearchRecord>) {
            return "9051 " + std::string(server) + " " + format_search_record(record);
          } else {
            return "9041 " + std::string(server) + " " + format_browse_record(record);
          }
        },
        result));
    return true;
  }
  void finish_served_request(const GuildServedRequest& request, const GuildServedEnd& end) override {
    std::lock_guard lock(mutex_);
    served.push_back(std::visit(
        [&](const auto& ended) -> std::string {
          using E = std::decay_t<decltype(ended)>;
          if constexpr (std::is_same_v<E, GuildServedSearchEnd>) {
            return "9052 " + request.server_name + " " + std::to_string(ended.code) + " " +
                   std::to_string(ended.count);
          } else {
            return "9042 " + request.server_name + " " + std::to_string(ended.code) + " " + ended.nick + " " +
                   std::to_string(ended.value);
          }
        },
        end));
  }
  std::shared_ptr<LinkedShareQueryService> share_queries() override { return queries; }
  runtime::Clock& clock() override { return *clock_source; }
  // "peer token nick address:port" of each presentation asked for.
  std::vector<std::string> presented;
  bool presents = true;
  runtime::Awaitable<bool> present_peer_user_to_links(GuildPeerUserRef user, std::uint32_t address,
                                                      std::uint16_t port) override {
    {
      std::lock_guard lock(mutex_);
      presented.push_back(user.peer + " " + std::to_string(user.session_token) + " " + user.nick + " " +
                          std::to_string(address) + ":" + std::to_string(port));
    }
    co_return presents;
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
  // What went to the chat peers, as "9020 channel nick shared speed",
  // "9022 channel nick text", "9024 channel topic".
  std::vector<std::string> chat_messages;
  std::shared_ptr<const channels::ChannelContext> channel_context;
  // The peers that take requests; what was asked of them ("9050 requester
  // count query", "9040 requester count peer nick"), the event queues of
  // the requests made and the requests closed.
  std::vector<std::string> request_peers;
  std::vector<std::string> asks;
  std::vector<runtime::UnboundedSender<GuildQueryEvent>> request_events;
  std::vector<GuildRequest> closed_requests;
  std::uint64_t last_request_id = 0;
  // What served requests sent ("9051 server record", "9052 server code
  // count", ...) and how many more results the budget takes.
  std::vector<std::string> served;
  std::size_t served_budget = SIZE_MAX;
  std::shared_ptr<LinkedShareQueryService> queries;
  runtime::Clock* clock_source = nullptr;  // set by a test that serves requests
  std::shared_ptr<registry::SessionRegistry> sessions;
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
  AnnouncedMemberships announced_;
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
