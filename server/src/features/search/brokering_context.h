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

#include "features/command/linked_servers_port.h"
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
  std::weak_ptr<LinkedServersPort> links;
  std::shared_ptr<BrokeringGuild> guild;  // absent: no guild
  // The private-message byte limit of relayed private messages (205); empty:
  // 8192.
  std::function<std::uint64_t()> private_message_limit;
};

// The link side while it lives, or null.
std::shared_ptr<LinkedServersPort> current_links(const BrokeringContext& context);

// The text in the text mode of the link that carries the route (UTF-8 for a
// UTF-8 link, CP932 otherwise), as `deliver_to_remote_user` expects its
// payload; nothing when CP932 cannot carry it.
std::optional<protocol::SharedBytes> encode_for_route_link(LinkedServersPort& links, std::uint32_t route_id,
                                                           std::uint64_t generation, std::string_view text);

// The name of a delivery outcome as event lines print it after "outcome=".
std::string_view delivery_outcome_name(registry::DeliveryOutcome outcome);

}  // namespace brellix::features
