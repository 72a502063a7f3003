// Link traffic through the session table: sends to a route (direct, or as an
// 8007 relay message for a server behind the link), requests that wait for
// the writer, broadcasts wrapped once and shared by every target, and the
// admission and flooding of 8003 broadcasts received from a link.
// Every operation is called with the table lock held and never waits; the
// deliveries a builder returns are pushed by the caller, after its own
// handling where the operation says so.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "links/link_table.h"
#include "protocol/frame.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

namespace brellix::links {

// One frame for one session; pushing it stamps the current instant.
struct LinkDelivery {
  LinkOutboundSender queue;
  std::uint64_t generation = 0;
  protocol::Message message;
};

// What a broadcast shares among its targets: the message as built or
// received in the `source` dialect, its 8003 form wrapped once, and how to
// wrap a rewritten copy.
struct LinkDeliveryContext {
  LinkDialect source = LinkDialect::Brellix;
  const protocol::Message& message;
  const protocol::Message& wrapped;
  std::int32_t route_id = 0;
  std::uint64_t max_payload = 0;
  bool registered_rows = false;
};
// The delivery for one target in its own dialect: the shared wrapped frame,
// a re-wrapped rewrite, or nothing (withheld, no queue, or too long).
std::optional<LinkDelivery> prepare_link_delivery(const LinkDeliveryContext& context, const LinkSession& target);

// Pushes each delivery; a closed queue drops its message. Answers how many
// queues took theirs.
std::size_t push_link_deliveries(std::vector<LinkDelivery> deliveries, runtime::SteadyTime now);

// 1 when pushed to an open queue, 0 otherwise (the message is dropped). The
// peer's own route gets the message as it is; a route behind the peer gets it
// as an 8007 relay message from `own_route`.
std::uint8_t send_to_route(LinkTable& table, std::int32_t route_id, std::uint64_t generation, std::int32_t own_route,
                           protocol::Message message);

struct RouteDelivery {
  features::LinkOutboundMessage message;
  LinkOutboundSender queue;
};
// As `send_to_route`, but hands back what it would push.
std::optional<RouteDelivery> prepare_route_delivery(const LinkTable& table, std::int32_t route_id,
                                                    std::uint64_t generation, std::int32_t own_route,
                                                    protocol::Message message);


enum class LinkRequestRefusal : std::uint8_t { NotNow = 1, NoCurrentRoute = 2, NotSent = 3 };
struct LinkRequestWait {
  runtime::OneshotReceiver<std::uint8_t> reply;  // the writer's code
  runtime::WatchReceiver<std::uint64_t> state;   // gives up when the session changes state
};
// A request goes only to a direct peer's own route, once the session is the
// table's quiet time old (kLinkRequestQuietTime) and its request gate is open.
std::variant<LinkRequestWait, LinkRequestRefusal> request_over_route(LinkTable& table, std::int32_t route_id,
                                                                     std::uint64_t generation, std::int32_t wrap_route,
                                                                     const protocol::Message& message);

// One delivery of the message wrapped once per Synchronized session; a
// message carrying an IP ban mask reaches Brellix peers only.
std::optional<std::vector<LinkDelivery>> broadcast_local_wrapped(const LinkTable& table, std::int32_t own_route,
                                                                 const protocol::Message& message);
struct RoutedBroadcast {
  std::map<std::int32_t, std::string> routes;
  std::vector<LinkDelivery> deliveries;
};
std::optional<RoutedBroadcast> broadcast_local_wrapped_with_routes(const LinkTable& table, std::int32_t own_route,
                                                                   const protocol::Message& message);
// As `broadcast_local_wrapped`, pushed at once; sessions still on their way
// to synchronisation keep a copy for their commit.
bool broadcast_local_wrapped_and_hold(LinkTable& table, std::int32_t own_route, const protocol::Message& message);
// One message per dialect (indexed by the dialect's value; none: the
// sessions of that dialect get nothing), each wrapped once in 8003 with
// `own_route`: a live session gets its dialect's frame on its queue, a
// session on its way to synchronisation keeps a copy for its commit. All or
// nothing: false, and no session gets anything, when a wrap fails.
using DialectMessages = std::array<std::optional<protocol::Message>, 4>;
bool broadcast_by_dialect_and_hold(LinkTable& table, std::int32_t own_route, const DialectMessages& by_dialect);

// A broadcast that came from a link, passed on to the other Synchronized
// sessions in their own dialect.
std::optional<std::vector<LinkDelivery>> broadcast_wrapped_except(const LinkTable& table, std::int32_t route_id,
                                                                  const protocol::Message& message,
                                                                  const std::set<std::string, std::less<>>& excluded,
                                                                  LinkDialect source, bool registered_rows);
// The same, taken when a peer's initial synchronisation is committed: the
// Synchronized sessions get it now (returned), and a session still
// synchronising keeps its copy for its own commit, since the burst it was
// sent was taken before these users and channels were known here. Called
// with the table lock and the route owners' lock held, so that no session
// takes its burst in between.
std::optional<std::vector<LinkDelivery>> forward_wrapped_except_and_hold(
    LinkTable& table, std::int32_t route_id, const protocol::Message& message,
    const std::set<std::string, std::less<>>& excluded, LinkDialect source, bool registered_rows);

struct LinkBatchItem {
  std::int32_t route_id = 0;
  protocol::Message message;
};
// Topology messages (8004, 8011, 8027 only) wrapped once each, and the
// Synchronized sessions not excluded; nothing when one item fails.
std::optional<PreparedBroadcast> encode_link_batch(const LinkTable& table, const std::vector<LinkBatchItem>& items,
                                                   const std::set<std::string, std::less<>>& excluded);

// An 8003 received on a link: the inner message for local handling, or why
// not.
enum class InboundRefusal : std::uint8_t { Discard = 0, StaleSender = 1, Relayed = 2 };
struct AdmittedMessage {
  protocol::Message inner;
  protocol::Message wrapper;
  std::int32_t origin = 0;
  std::vector<LinkDelivery> deliveries;  // to push after local handling; empty when already flooded
};
std::variant<AdmittedMessage, InboundRefusal> admit_inbound_wrapped(const LinkTable& table, std::string_view sender,
                                                                    std::uint64_t generation,
                                                                    const protocol::Message& frame, bool local_delivery,
                                                                    bool registered_rows);

// An 8015 (an operator notice for local moderators), direct or wrapped in
// 8003: delivered here and, when wrapped, passed on unchanged along the
// forwarding plan.
enum class LinkNoticeRelayRefusal : std::uint8_t {
  UnknownSender = 1,  // or Retired
  StaleGeneration = 2,
  NotSynchronized = 3,
  Unreadable = 4,
  NoPlan = 5,
};
struct LinkNoticeRelay {
  std::uint64_t delivered = 0;      // local terminals that took it
  std::uint64_t forwarded = 0;      // links that took it
  std::uint64_t not_forwarded = 0;  // plan entries that could not
};
std::variant<LinkNoticeRelay, LinkNoticeRelayRefusal> relay_link_error_message(const LinkTable& table,
                                                                               std::string_view sender,
                                                                               std::uint64_t generation,
                                                                               const protocol::Message& frame);

// Stores the failure kind of a failure event under the lower-cased server
// name, then hands the event to the link notices.
void record_link_event(LinkTable& table, LinkEvent event);

// Inner types whose flood waits until the receiver handled them locally.
bool floods_after_local_handling(std::uint16_t inner_type);

}  // namespace brellix::links
