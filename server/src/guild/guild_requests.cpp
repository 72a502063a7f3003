#include "guild/guild_requests.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "features/channels/guild_channel_members.h"
#include "features/peering/guild_relay.h"
#include "guild/guild_dispatch.h"
#include "guild/guild_link_relay.h"
#include "guild/wire/wire_fields.h"
#include "registry/session_key.h"

namespace brellix::guild {

namespace {

constexpr std::uint8_t kCapabilityBrowse = 2;
constexpr std::uint8_t kCapabilitySearch = 3;
constexpr std::uint8_t kCapabilityXfer = 4;
constexpr std::uint8_t kKindSearch = 0;
constexpr std::uint8_t kKindBrowse = 1;
constexpr std::uint8_t kEndPoisoned = 4;
constexpr std::uint8_t kEndOverLimit = 9;

// Queues a request frame; a refusal closes the peer and frees the id.
bool send_request_to_peer(GuildService& service, const GuildPeerSender& sender, std::uint32_t id,
                          const wire::GuildMessage& message) {
  if (service.try_send_to_peer(sender, message)) return true;
  if (auto table = sender.requests->state.lock()) release_request_id(**table, id);
  service.drop_peer_on_queue_overflow(sender.peer_key);
  return false;
}

std::optional<std::uint32_t> take_request_id(const GuildPeerSender& sender, std::uint8_t kind,
                                             const runtime::UnboundedSender<features::GuildQueryEvent>& sink) {
  if (!sender.requests) return std::nullopt;
  auto table = sender.requests->state.lock();
  if (!table) return std::nullopt;
  return allocate_request_id(**table, kind, sink);
}

// The waiting requester's sink of an open request of that kind, if any.
std::optional<runtime::UnboundedSender<features::GuildQueryEvent>> outbound_sink(PeerContext& peer,
                                                                                  std::uint32_t id,
                                                                                  std::uint8_t kind) {
  auto table = peer.sender.requests->state.lock();
  if (!table) return std::nullopt;
  auto found = (*table)->outbound.find(id);
  if (found == (*table)->outbound.end() || found->second.kind != kind) return std::nullopt;
  return found->second.sink;
}

features::GuildRequest request_ref(const PeerContext& peer, std::uint32_t id) {
  return features::GuildRequest{peer.peer_key, peer.sender.generation, id};
}

features::GuildUser guild_user(const RemoteUser& user) {
  return features::GuildUser{user.peer, user.nick, user.visible_name};
}

}  // namespace

// --- this server's requests ------------------------------------------------

std::vector<features::GuildRequest> open_guild_requests(GuildService& service, const features::GuildAsk& ask,
                                                        runtime::UnboundedSender<features::GuildQueryEvent> sink) {
  std::vector<features::GuildRequest> made;
  const std::string server = service.read_local_guild_identity().server_name;
  if (const auto* browse = std::get_if<features::GuildBrowseAsk>(&ask)) {
    auto senders = service.collect_peer_senders(kCapabilityBrowse, browse->peer);
    if (senders.empty()) return made;
    const GuildPeerSender& sender = senders.front();
    auto id = take_request_id(sender, kKindBrowse, sink);
    if (!id) return made;
    wire::BrowseRequest message{server, *id, browse->target_nick, browse->max_count, browse->requester};
    if (send_request_to_peer(service, sender, *id, message)) {
      made.push_back(features::GuildRequest{sender.peer_key, sender.generation, *id});
    }
    return made;
  }
  const auto& search = std::get<features::GuildSearchAsk>(ask);
  for (const auto& sender : service.collect_peer_senders(kCapabilitySearch)) {
    auto id = take_request_id(sender, kKindSearch, sink);
    if (!id) continue;
    wire::SearchRequest message{server, *id, search.requester, search.max_count, search.query};
    if (send_request_to_peer(service, sender, *id, message)) {
      made.push_back(features::GuildRequest{sender.peer_key, sender.generation, *id});
    }
  }
  return made;
}

void end_guild_requests(GuildService& service, const std::vector<features::GuildRequest>& requests) {
  const std::string server = service.read_local_guild_identity().server_name;
  for (const auto& request : requests) {
    auto senders = service.collect_peer_senders(255, request.peer);
    if (senders.empty() || senders.front().generation != request.session_generation) continue;
    const auto id = static_cast<std::uint32_t>(request.request_id);
    bool open = false;
    if (auto table = senders.front().requests->state.lock()) open = release_request_id(**table, id);
    if (open) (void)service.try_send_to_peer(senders.front(), wire::RequestEnd{server, id});
  }
}

std::optional<RemoteUser> find_reachable_remote_user(GuildService& service, std::string_view name,
                                                     std::uint8_t capability) {
  auto found = service.presence().resolve(name);
  if (!found || !*found) return std::nullopt;
  if (service.collect_peer_senders(capability, (*found)->peer).empty()) return std::nullopt;
  return std::move(**found);
}

namespace {

class GuildSide final : public features::GuildPort {
 public:
  explicit GuildSide(std::weak_ptr<GuildService> service) : service_(std::move(service)) {}

  std::optional<bool> name_keywords_match(
      const std::function<bool(const std::vector<std::string>&)>& match) override {
    auto service = service_.lock();
    if (!service) return features::GuildPort::name_keywords_match(match);
    return service->reserved_names_match(match);
  }
  std::optional<bool> presence_contains(std::string_view name_key) override {
    auto service = service_.lock();
    if (!service) return features::GuildPort::presence_contains(name_key);
    const auto visible = service->presence().visible_contains(name_key);
    const auto label = service->presence().label_contains(name_key);
    if (visible == features::PresenceAnswer::Poisoned || label == features::PresenceAnswer::Poisoned) {
      return std::nullopt;
    }
    return visible == features::PresenceAnswer::Present || label == features::PresenceAnswer::Present;
  }
  void refresh_user_on_peers(std::string_view name) override {
    if (auto service = service_.lock()) service->refresh_user_on_peers(name);
  }

  runtime::Awaitable<void> announce_channel_membership(std::string_view nick, std::string_view channel,
                                                       bool joined) override {
    if (auto service = service_.lock()) features::announce_local_guild_membership(*service, joined, nick, channel);
    co_return;
  }
  runtime::Awaitable<void> announce_channel_topic(std::string_view channel, std::string_view topic) override {
    if (auto service = service_.lock()) features::announce_guild_channel_topic(*service, channel, topic);
    co_return;
  }
  void refresh_presence_after_channel_clear(const std::vector<std::string>& names,
                                            std::string_view channel) override {
    auto service = service_.lock();
    if (!service) return;
    for (const auto& name : names) features::announce_local_guild_membership(*service, false, name, channel);
  }

  bool guild_presence_resolves(std::string_view target) override {
    auto service = service_.lock();
    if (!service) return false;
    auto found = service->presence().resolve(target);
    return found && *found;
  }
  runtime::Awaitable<bool> relay_private_message_to_guild(std::string_view sender, std::string_view target,
                                                          std::string text) override {
    auto service = service_.lock();
    co_return service && features::send_guild_private_message(*service, sender, target, text, false);
  }

  runtime::Awaitable<InviteAnswer> offer_channel_invite(std::string target, std::string channel,
                                                        std::string inviter) override {
    auto service = service_.lock();
    if (!service) co_return InviteAnswer::Unknown;
    const std::uint8_t relayed = features::relay_channel_invite(*service, inviter, target, channel);
    co_return relayed == 0 ? InviteAnswer::Sent : relayed == 1 ? InviteAnswer::AlreadyMember : InviteAnswer::Unknown;
  }

  runtime::Awaitable<bool> relay_user_message(std::uint16_t message_type, std::string_view sender,
                                              std::string_view target, std::string_view payload,
                                              std::optional<features::SenderAddress> address) override {
    bool relayed = false;
    auto service = service_.lock();
    auto kind = wire::relay_kind_of_type(message_type);
    if (service && kind) {
      const auto relay_kind = static_cast<features::RelayKind>(*kind);
      auto user = features::resolve_relay_target(*service, target, relay_kind);
      // The client's payload names the target first; the body carries the
      // rest after the target as the peer will see it.
      auto body = wire::parse_relay_body(*kind, payload);
      if (user && body) {
        // The peer knows its user by its own nick, not by the name shown
        // here (which may be qualified).
        std::visit([&](auto& parsed) { parsed.nick = user->nick; }, *body);
        relayed = features::send_guild_relay(*service, sender, *user, relay_kind, *body,
                                            address ? address->address : 0, address ? address->data_port : 0);
      }
    }
    co_return relayed;
  }

  bool relay_transfer_failure(std::string_view target, std::uint16_t message_type,
                              std::string_view payload) override {
    auto service = service_.lock();
    return service && features::relay_transfer_failure(*service, target, message_type, payload);
  }

  runtime::Awaitable<bool> present_to_links(std::string label, std::uint32_t address,
                                            std::uint16_t data_port) override {
    bool presented = false;
    auto service = service_.lock();
    std::optional<LinkUserOnline> record;
    std::shared_ptr<GuildLinkHub> hub;
    if (service) {
      auto found = service->presence().resolve(label);
      if (found && *found) record = link_presentation_record(**found);
      hub = service->link_hub();
    }
    if (record && hub) {
      record->address = address;
      record->port = data_port;
      presented = co_await hub->present_user(std::move(*record));
    }
    co_return presented;
  }

  bool offers_transfer_to(std::string_view target) override {
    auto service = service_.lock();
    return service && features::resolve_transfer_peer_user(*service, target).has_value();
  }

  runtime::Awaitable<std::optional<bool>> relay_transfer(std::uint16_t guild_type, std::string_view sender,
                                                         std::string_view target, std::string_view file_name,
                                                         features::SenderAddress address,
                                                         std::uint8_t link_speed) override {
    std::optional<bool> answer;
    auto service = service_.lock();
    auto user = service ? find_reachable_remote_user(*service, target, kCapabilityXfer) : std::nullopt;
    if (user) {
      const std::string server = service->read_local_guild_identity().server_name;
      std::optional<wire::GuildMessage> message;
      switch (guild_type) {
        case 9060:
          message = wire::TransferRequest{{server, user->nick, std::string(sender), std::string(file_name)}};
          break;
        case 9062:
          message = wire::PushRequest{{server, user->nick, std::string(sender), std::string(file_name)}};
          break;
        case 9061:
        case 9064: {
          wire::TransferAnswerRecord record{user->nick, std::string(file_name), "0", address.address,
                                            address.data_port, link_speed};
          if (guild_type == 9061) {
            message = wire::TransferAnswer{{server, std::string(sender), std::move(record)}};
          } else {
            message = wire::PushAnswer{{server, std::string(sender), std::move(record)}};
          }
          break;
        }
        default:
          break;
      }
      auto senders = service->collect_peer_senders(kCapabilityXfer, user->peer);
      answer = message && !senders.empty() && service->try_send_to_peer(senders.front(), *message);
    }
    co_return answer;
  }

  bool offers_search() override {
    auto service = service_.lock();
    return service && !service->collect_peer_senders(kCapabilitySearch).empty();
  }

  std::vector<features::GuildRequest> request_guild_search(
      std::string_view requester, std::string_view query, std::uint32_t max_results,
      runtime::UnboundedSender<features::GuildQueryEvent> events) override {
    auto service = service_.lock();
    if (!service) return {};
    return features::send_guild_search(*service, requester, max_results, query, std::move(events));
  }

  std::optional<features::GuildRequest> request_guild_browse(
      std::string_view requester, const features::GuildUser& user, std::uint32_t max_entries,
      runtime::UnboundedSender<features::GuildQueryEvent> events) override {
    auto service = service_.lock();
    if (!service) return std::nullopt;
    return features::send_guild_browse(*service, requester, max_entries, user.peer, user.nick, std::move(events));
  }

  void end_remote_requests(const std::vector<features::GuildRequest>& requests) override {
    if (auto service = service_.lock()) end_guild_requests(*service, requests);
  }

  std::optional<features::GuildUser> find_guild_presence(std::string_view name) override {
    auto service = service_.lock();
    if (!service) return std::nullopt;
    auto user = find_reachable_remote_user(*service, name, kCapabilityBrowse);
    if (!user) return std::nullopt;
    return guild_user(*user);
  }

 private:
  std::weak_ptr<GuildService> service_;
};

}  // namespace

std::shared_ptr<features::GuildPort> make_guild_port(std::shared_ptr<GuildService> service) {
  return std::make_shared<GuildSide>(service);
}

// --- a peer's requests ----------------------------------------------------

void accept_remote_query(const std::shared_ptr<GuildService>& service, PeerContext& peer, std::uint32_t request_id,
                         std::string_view requester, ServedQuery query) {
  const std::string server = service->read_local_guild_identity().server_name;
  const std::uint16_t type = query.browse ? 9040 : 9050;
  auto end_with = [&](std::uint8_t code) {
    if (query.browse) {
      (void)service->try_send_to_peer(peer.sender, wire::BrowseEnd{server, request_id, code, query.subject, 0});
    } else {
      (void)service->try_send_to_peer(peer.sender, wire::SearchEnd{server, request_id, code, 0});
    }
  };
  bool served = true;
  {
    auto table = peer.sender.requests->state.lock();
    served = !table || (*table)->served.contains(request_id);
  }
  if (served) {
    (void)service->try_send_to_peer(peer.sender, wire::PeerError{type, kPeerErrorMalformed, {}});
    return;
  }
  auto user = find_session_user(*service, peer, requester);
  if (!user) {
    end_with(kPeerErrorUnknownUser);
    return;
  }
  auto [cancel, cancelled] = runtime::make_watch(false);
  bool over_limit = false;
  bool duplicate = false;
  {
    auto table = peer.sender.requests->state.lock();
    if (!table) {
      end_with(kEndPoisoned);
      return;
    }
    // A conforming peer keeps at most 16 open; more end at once.
    over_limit = (*table)->served.size() >= kMaxOpenRequests;
    duplicate = !over_limit && !(*table)->served.emplace(request_id, std::move(cancel)).second;
  }
  if (over_limit) {
    end_with(kEndOverLimit);
    return;
  }
  if (duplicate) {
    (void)service->try_send_to_peer(peer.sender, wire::PeerError{type, kPeerErrorMalformed, {}});
    return;
  }
  features::GuildServeInput input{features::GuildServedRequest{peer.sender, request_id, server},
                                  user->visible_name.value_or(user->nick), user->label, std::move(cancelled),
                                  std::move(query)};
  service->spawn(features::serve_guild_peer_query(service, std::move(input)));
}

void forward_browse_result(PeerContext& peer, std::uint32_t request_id, features::BrowseRecord entry) {
  auto sink = outbound_sink(peer, request_id, kKindBrowse);
  if (sink) (void)sink->send(features::GuildBrowseEntry{std::move(entry)});
}

void forward_search_result(GuildService& service, PeerContext& peer, std::uint32_t request_id,
                           features::SearchRecord record) {
  auto sink = outbound_sink(peer, request_id, kKindSearch);
  if (!sink) return;
  auto holder = find_session_user(service, peer, record.nick);
  if (!holder) return;
  (void)sink->send(features::GuildSearchResult{request_ref(peer, request_id), guild_user(*holder), std::move(record)});
}

void end_remote_request(PeerContext& peer, std::uint32_t request_id, std::uint8_t kind, std::uint32_t count) {
  std::optional<runtime::UnboundedSender<features::GuildQueryEvent>> sink;
  {
    auto table = peer.sender.requests->state.lock();
    if (!table) return;
    auto found = (*table)->outbound.find(request_id);
    if (found == (*table)->outbound.end() || found->second.kind != kind) return;
    sink = std::move(found->second.sink);
    (*table)->outbound.erase(found);
  }
  (void)sink->send(features::GuildRequestEnd{request_ref(peer, request_id), count});
}

void withdraw_served_request(PeerContext& peer, std::uint32_t request_id) {
  auto table = peer.sender.requests->state.lock();
  if (table) (*table)->served.erase(request_id);
}

bool queue_served_result(const features::GuildServedRequest& request, std::string_view server,
                         const features::GuildServedResult& result) {
  wire::GuildMessage message = std::visit(
      [&](const auto& record) -> wire::GuildMessage {
        using T = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<T, features::SearchRecord>) {
          return wire::SearchResult{std::string(server), request.request_id, record};
        } else {
          return wire::BrowseResult{std::string(server), request.request_id, record};
        }
      },
      result);
  auto frame = wire::encode_guild_frame(message);
  return frame && queue_frame(request.session, *frame, kPeerResultLimit);
}

void finish_served_request(GuildService& service, const features::GuildServedRequest& request,
                           const features::GuildServedEnd& end) {
  {
    auto table = request.session.requests->state.lock();
    if (!table || (*table)->served.erase(request.request_id) == 0) return;
  }
  wire::GuildMessage message = std::visit(
      [&](const auto& ended) -> wire::GuildMessage {
        using T = std::decay_t<decltype(ended)>;
        if constexpr (std::is_same_v<T, features::GuildServedSearchEnd>) {
          return wire::SearchEnd{request.server_name, request.request_id, ended.code, ended.count};
        } else {
          return wire::BrowseEnd{request.server_name, request.request_id, ended.code, ended.nick, ended.value};
        }
      },
      end);
  if (!service.try_send_to_peer(request.session, message)) service.drop_peer_on_queue_overflow(request.session.peer_key);
}

}  // namespace brellix::guild
