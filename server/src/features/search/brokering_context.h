// What the brokering operations run against: the registry and user egress,
// the share store when the run has one, the blocking pool, the protocol
// language and payload limit, and the link and guild services, each given
// when the context is made (an absent one takes each operation's "no link
// service" or "no guild service" path). The context is a bundle of shared
// handles, cheap to copy and never changed once made, so copies are read
// from any thread without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "features/search/guild_query.h"
#include "protocol/frame.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "settings/settings_enums.h"
#include "settings/store/live_protocol_locale.h"
#include "shares/share_store.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

// The link service as brokering uses it.
class BrokeringLinks {
 public:
  virtual ~BrokeringLinks() = default;
  // The encoding of the link that carries a route: 1 UTF-8, 0 CP932, 2 when
  // no ready link session of that generation exists.
  virtual std::uint8_t query_route_link_flag(std::uint32_t route_id, std::uint64_t generation) = 0;
  // True when the message was queued on that link.
  virtual runtime::Awaitable<bool> send_route_message(std::uint32_t route_id, std::uint64_t generation,
                                                      protocol::Message message) = 0;
  // Delivers a message to a user of a linked server along its route; true
  // when the link took it.
  virtual runtime::Awaitable<bool> deliver_to_remote_user(std::string_view name, std::uint32_t route_id,
                                                          std::uint64_t generation, protocol::Message message) = 0;

  // One message for one synchronised link session.
  struct Delivery {
    std::uint32_t route_id = 0;
    std::uint64_t generation = 0;
    protocol::Message message;
  };
  // A search flooded to the links: what to send (not sent yet) and the route
  // ids of every server of the link topology, each of which answers a linked
  // search end (8019).
  struct SearchBroadcast {
    std::vector<Delivery> deliveries;
    std::vector<std::uint32_t> route_ids;
  };
  virtual SearchBroadcast broadcast_search_to_links(const protocol::Message& search) {
    (void)search;
    return {};
  }
  // False only when a search flooded now would have no server to ask: the
  // link topology holds no other server. True when that is not known.
  virtual bool has_search_routes() { return true; }
  // True when the server of that route should not be asked yet: its direct
  // session is not synchronised, was registered less than 60 s ago, or has
  // its request gate closed. A route without a direct session is ready.
  virtual bool route_not_ready(std::uint32_t route_id) {
    (void)route_id;
    return false;
  }

  // The text mode of the link to the server of that name: 0 CP932, 1 UTF-8,
  // 2 no such link or no usable mode.
  virtual std::uint8_t query_server_link_flag(std::string_view server_name) {
    (void)server_name;
    return 2;
  }
  // True when the link to the server of that name took the message.
  virtual runtime::Awaitable<bool> send_server_message(std::string server_name, protocol::Message message);
  // Sends the message to every linked server; true when any link took it.
  virtual runtime::Awaitable<bool> broadcast_to_links(protocol::Message message);
};

// A sender's address as a peer must see it to connect.
struct SenderAddress {
  std::uint32_t address = 0;
  std::uint16_t data_port = 0;
};

// The guild service as brokering uses it.
class BrokeringGuild {
 public:
  virtual ~BrokeringGuild() = default;
  // Relays a client message for a user present on a guild peer; true when a
  // peer took it. `sender` is the sending user's name, `payload` the client's
  // payload as text.
  virtual runtime::Awaitable<bool> relay_user_message(std::uint16_t message_type, std::string_view sender,
                                                      std::string_view target, std::string_view payload,
                                                      std::optional<SenderAddress> address) = 0;
  // Whether a peer that offers transfers reports the user.
  virtual bool offers_transfer_to(std::string_view target) = 0;
  // A transfer message (9060, 9061, 9062 or 9064) for a user present on a
  // peer that offers transfers: none when no such peer reports the user,
  // else whether the peer's queue took it.
  virtual runtime::Awaitable<std::optional<bool>> relay_transfer(std::uint16_t guild_type, std::string_view sender,
                                                                 std::string_view target, std::string_view file_name,
                                                                 SenderAddress address, std::uint8_t link_speed) = 0;

  // A 206 or 609 from a linked server for a user it knows as a guild peer's
  // user (a requester this server presented to it): passed to that peer as
  // its transfer notice. False when no peer reports the name, so the frame
  // is not the guild's; true otherwise, whether or not anything was sent.
  virtual bool relay_transfer_failure(std::string_view target, std::uint16_t message_type,
                                      std::string_view payload) {
    (void)target, (void)message_type, (void)payload;
    return false;
  }

  // Presents a peer's user, named by its label, to the linked servers with
  // the address and data port it takes connections on, so that a linked
  // uploader can answer a firewalled request; false when the user is not
  // known, there are no links or they declined.
  virtual runtime::Awaitable<bool> present_to_links(std::string label, std::uint32_t address,
                                                    std::uint16_t data_port) = 0;

  // Searches and browses at the peers. Each request holds a copy of
  // `events`; the queue ends once every request holding it has ended.
  // Whether at least one peer offers searching.
  virtual bool offers_search() { return false; }
  // The requests made: one per peer offering searching; none when
  // `max_results` is 0 or the requester's nick is refused.
  virtual std::vector<GuildRequest> request_guild_search(std::string_view requester, std::string_view query,
                                                         std::uint32_t max_results,
                                                         runtime::UnboundedSender<GuildQueryEvent> events) {
    (void)requester, (void)query, (void)max_results, (void)events;
    return {};
  }
  // The request made at the peer of `user`; none when no peer offering
  // browsing reaches that user, `max_entries` is 0, the nick is refused or
  // the send failed.
  virtual std::optional<GuildRequest> request_guild_browse(std::string_view requester, const GuildUser& user,
                                                           std::uint32_t max_entries,
                                                           runtime::UnboundedSender<GuildQueryEvent> events) {
    (void)requester, (void)user, (void)max_entries, (void)events;
    return std::nullopt;
  }
  // Ends the requests of the list still open; each peer gets a request end
  // (9043).
  virtual void end_remote_requests(const std::vector<GuildRequest>& requests) { (void)requests; }
  // The user of a peer reachable for browsing under that name, if any.
  virtual std::optional<GuildUser> find_guild_presence(std::string_view name) {
    (void)name;
    return std::nullopt;
  }
};

struct BrokeringContext {
  std::shared_ptr<registry::SessionRegistry> registry;
  std::shared_ptr<registry::UserEgress> egress;
  std::optional<shares::ShareStore> shares;  // absent: the share store is off
  runtime::BlockingPool* pool = nullptr;
  settings::LiveProtocolLocale locale = settings::ProtocolLocale::JaJp;
  std::uint64_t max_payload = 8192;
  // The link side, held weakly: the links' own brokering context keeps no
  // cycle. Set when the context is made and never changed.
  std::weak_ptr<BrokeringLinks> links;
  std::shared_ptr<BrokeringGuild> guild;  // absent: no guild
  // The private-message byte limit of relayed private messages (205); empty:
  // 8192.
  std::function<std::uint64_t()> private_message_limit;
};

// The link side while it lives, or null.
std::shared_ptr<BrokeringLinks> current_links(const BrokeringContext& context);

// The text in the text mode of the link that carries the route (UTF-8 for a
// UTF-8 link, CP932 otherwise), as `deliver_to_remote_user` expects its
// payload; nothing when CP932 cannot carry it.
std::optional<protocol::SharedBytes> encode_for_route_link(BrokeringLinks& links, std::uint32_t route_id,
                                                           std::uint64_t generation, std::string_view text);

// The name of a delivery outcome as event lines print it after "outcome=".
std::string_view delivery_outcome_name(registry::DeliveryOutcome outcome);

}  // namespace brellix::features
