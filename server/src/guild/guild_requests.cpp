#include "guild/guild_requests.h"

#include <algorithm>
#include <utility>

#include "features/search/linked_share_service.h"
#include "guild/guild_dispatch.h"
#include "guild/guild_link_relay.h"
#include "guild/wire/wire_fields.h"
#include "registry/session_key.h"
#include "runtime/select.h"

namespace brellix::guild {

namespace {

constexpr std::uint8_t kCapabilityChat = 0;
constexpr std::uint8_t kCapabilityIm = 1;
constexpr std::uint8_t kCapabilityBrowse = 2;
constexpr std::uint8_t kCapabilitySearch = 3;
constexpr std::uint8_t kCapabilityXfer = 4;
constexpr std::uint8_t kKindSearch = 0;
constexpr std::uint8_t kKindBrowse = 1;
constexpr std::uint8_t kEndNoBackend = 3;
constexpr std::uint8_t kEndPoisoned = 4;
constexpr std::uint8_t kEndOverLimit = 9;

// Requests of users that peers report are not passed on to further peers.
bool may_request(GuildService& service, std::string_view requester) {
  if (!wire::is_valid_guild_token(requester)) return false;
  return service.presence_contains(registry::name_key(requester)) == features::PresenceAnswer::Absent;
}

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

std::optional<features::GuildRequest> send_guild_browse(GuildService& service, std::string_view requester,
                                                         std::uint32_t max_count, std::string_view peer_key,
                                                         std::string_view target_nick,
                                                         runtime::UnboundedSender<features::GuildQueryEvent> sink) {
  if (max_count == 0 || !may_request(service, requester)) return std::nullopt;
  auto senders = service.collect_peer_senders(kCapabilityBrowse, peer_key);
  if (senders.empty()) return std::nullopt;
  const GuildPeerSender& sender = senders.front();
  auto id = take_request_id(sender, kKindBrowse, sink);
  if (!id) return std::nullopt;
  wire::BrowseRequest message{service.read_local_guild_identity().server_name, *id, std::string(target_nick),
                              max_count, std::string(requester)};
  if (!send_request_to_peer(service, sender, *id, message)) return std::nullopt;
  return features::GuildRequest{sender.peer_key, sender.generation, *id};
}

std::vector<features::GuildRequest> send_guild_search(GuildService& service, std::string_view requester,
                                                       std::uint32_t max_count, std::string_view query,
                                                       runtime::UnboundedSender<features::GuildQueryEvent> sink) {
  std::vector<features::GuildRequest> made;
  if (max_count == 0 || !may_request(service, requester)) return made;
  const std::string server = service.read_local_guild_identity().server_name;
  for (const auto& sender : service.collect_peer_senders(kCapabilitySearch)) {
    auto id = take_request_id(sender, kKindSearch, sink);
    if (!id) continue;
    wire::SearchRequest message{server, *id, std::string(requester), std::min(max_count, kSearchCountCap),
                                std::string(query)};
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

class BrokeringGuildAdapter final : public features::BrokeringGuild {
 public:
  explicit BrokeringGuildAdapter(std::weak_ptr<GuildService> service) : service_(std::move(service)) {}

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
    return send_guild_search(*service, requester, max_results, query, std::move(events));
  }

  std::optional<features::GuildRequest> request_guild_browse(
      std::string_view requester, const features::GuildUser& user, std::uint32_t max_entries,
      runtime::UnboundedSender<features::GuildQueryEvent> events) override {
    auto service = service_.lock();
    if (!service) return std::nullopt;
    return send_guild_browse(*service, requester, max_entries, user.peer, user.nick, std::move(events));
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

std::shared_ptr<features::BrokeringGuild> make_brokering_guild(std::shared_ptr<GuildService> service) {
  return std::make_shared<BrokeringGuildAdapter>(service);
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
  service->spawn(serve_peer_request(service, ServeInput{peer.peer_key, std::move(*user), peer.sender,
                                                        std::move(cancelled), request_id, server, std::move(query)}));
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

namespace {

enum class Step : std::uint8_t { Cancelled, Deadline, Item, Ended };

// True once the request is withdrawn: the signal is raised or its sender
// (the served entry) is gone.
bool cancelled(runtime::WatchReceiver<bool>& cancel) {
  auto changed = cancel.has_changed();
  return !changed || cancel.borrow();
}

// The next item of a stream unless the request is withdrawn or the
// deadline passes first; the signal is looked at first.
template <typename Receiver, typename Item>
runtime::Awaitable<Step> next_item(
    // kept alive by: the serving task, which holds the service and awaits this call
    GuildService& service,
    // kept alive by: the serving task, which owns the signal, the stream and the item and awaits this call
    runtime::WatchReceiver<bool>& cancel, runtime::SteadyTime deadline,
    // kept alive by: the serving task, which owns the stream and awaits this call
    Receiver& stream,
    // kept alive by: the serving task, which owns the item and awaits this call
    std::optional<Item>& item) {
  Step step = Step::Ended;
  bool waiting = true;
  while (waiting) {
    if (cancelled(cancel)) {
      step = Step::Cancelled;
      break;
    }
    auto on_cancel = [](auto&&) { return std::optional<Step>(Step::Cancelled); };
    auto on_deadline = [](std::monostate) { return std::optional<Step>(Step::Deadline); };
    auto on_item = [&item](auto&& got) {
      if (!got) return std::optional<Step>(Step::Ended);
      item.emplace(std::move(*got));
      return std::optional<Step>(Step::Item);
    };
    auto wait = runtime::select(runtime::branch(cancel.changed_source(), on_cancel),
                                runtime::branch(runtime::deadline(service.clock(), deadline), on_deadline),
                                runtime::branch(stream.source(), on_item));
    step = co_await std::move(wait);
    // A change of the signal to false is no withdrawal: wait again.
    waiting = step == Step::Cancelled && !cancelled(cancel);
  }
  co_return step;
}

// The end message, unless the request was withdrawn meanwhile.
void finish_served(GuildService& service, const ServeInput& input, const wire::GuildMessage& end) {
  {
    auto table = input.sender.requests->state.lock();
    if (!table || (*table)->served.erase(input.request_id) == 0) return;
  }
  if (!service.try_send_to_peer(input.sender, end)) service.drop_peer_on_queue_overflow(input.peer_key);
}

// A result under the result budget; false when it was dropped.
bool queue_result(GuildService&, const GuildPeerSender& sender, const wire::GuildMessage& message) {
  auto frame = wire::encode_guild_frame(message);
  return frame && queue_frame(sender, *frame, kPeerResultLimit);
}

}  // namespace

runtime::Awaitable<void> serve_peer_request(std::shared_ptr<GuildService> service, ServeInput input) {
  const auto start = service->clock().now();
  const auto deadline = start + kServeTotal;
  const auto backend_deadline = start + (kServeTotal - kServeMargin);
  const std::string result_server = service->read_local_guild_identity().server_name;
  const std::string requester = input.requester.visible_name.value_or(input.requester.nick);
  auto queries = service->attachments().queries.lock();
  const std::string& target = input.query.subject;
  features::GuildShareRequest request{requester, input.query.subject, input.requester.label, backend_deadline};

  if (!input.query.browse) {
    if (!queries) {
      finish_served(*service, input, wire::SearchEnd{input.server_name, input.request_id, kEndNoBackend, 0});
      co_return;
    }
    auto answer = queries->serve_guild_search(std::move(request));
    if (cancelled(input.cancel)) co_return;
    if (!answer) {
      finish_served(*service, input, wire::SearchEnd{input.server_name, input.request_id, answer.error(), 0});
      co_return;
    }
    std::uint32_t sent = 0;
    bool going = true;
    while (going && sent < input.query.max_count) {
      std::optional<features::SearchRecord> record;
      auto step = co_await next_item(*service, input.cancel, deadline, *answer, record);
      if (step == Step::Cancelled) co_return;
      if (step != Step::Item) {
        going = false;
      } else if (queue_result(*service, input.sender,
                              wire::SearchResult{result_server, input.request_id, std::move(*record)})) {
        ++sent;
      }
    }
    finish_served(*service, input, wire::SearchEnd{input.server_name, input.request_id, 0, sent});
    co_return;
  }

  if (!queries) {
    finish_served(*service, input, wire::BrowseEnd{input.server_name, input.request_id, kEndNoBackend, target, 0});
    co_return;
  }
  auto asked = queries->serve_guild_browse(std::move(request));
  auto answer = co_await std::move(asked);
  queries.reset();
  if (cancelled(input.cancel)) co_return;
  if (!answer) {
    finish_served(*service, input, wire::BrowseEnd{input.server_name, input.request_id, answer.error(), target, 0});
    co_return;
  }
  std::uint32_t sent = 0;
  bool going = true;
  while (going && sent < input.query.max_count) {
    std::optional<features::BrowseRecord> entry;
    auto step = co_await next_item(*service, input.cancel, deadline, answer->entries, entry);
    if (step == Step::Cancelled) co_return;
    if (step != Step::Item) {
      going = false;
    } else if (queue_result(*service, input.sender,
                            wire::BrowseResult{result_server, input.request_id, std::move(*entry)})) {
      ++sent;
    }
  }
  std::optional<features::GuildBrowseEnd> completion;
  auto step = co_await next_item(*service, input.cancel, deadline, answer->end, completion);
  if (step == Step::Cancelled) co_return;
  if (step == Step::Item) {
    finish_served(*service, input,
                  wire::BrowseEnd{input.server_name, input.request_id, 0, completion->first, completion->second});
  } else {
    finish_served(*service, input, wire::BrowseEnd{input.server_name, input.request_id, 0, target, 0});
  }
}

}  // namespace brellix::guild
