// The link service: how commands, handlers and background jobs send over the
// link network. Each operation builds its message, queues it through the
// session table under the table lock, releases the lock and returns; none
// waits for a linked server.
// Any task; the service holds the runtime's shared handle.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "features/command/privileged_command.h"
#include "links/codec/account_messages.h"
#include "links/link_runtime.h"
#include "protocol/frame.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::links {

using LinkBroadcastError = features::LinkBroadcastError;
// A count (for a broadcast the number of known routes, for a targeted send
// the targets or routes served), or why nothing went.
using LinkSendOutcome = std::expected<std::uint64_t, LinkBroadcastError>;

struct RouteTarget {
  std::uint32_t route_id = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const RouteTarget&, const RouteTarget&) = default;
};

// Broadcast to every Synchronized link, wrapped once with the own route id;
// the number of known routes, 0 (nothing built) when there are none, and
// nothing when the message does not wrap. Used under no lock.
runtime::Awaitable<std::optional<std::uint64_t>> broadcast_local_message(std::shared_ptr<LinkRuntime> runtime,
                                                                         protocol::Message message);

// A server of the network as the listings show it; the parent fields only
// for a server behind a direct link whose parent is recorded there.
struct NetworkServerRecord {
  std::string hostname;
  std::string alias;
  std::string first_text;
  std::uint16_t port = 0;
  std::uint8_t alias_flag = 0;
  std::int32_t route_id = 0;
  std::optional<std::string> parent_hostname;
  std::optional<std::string> parent_alias;
  friend bool operator==(const NetworkServerRecord&, const NetworkServerRecord&) = default;
};

struct LinkTiming {
  std::string link_name;
  std::optional<std::uint64_t> milliseconds;  // none while no ping is outstanding
  friend bool operator==(const LinkTiming&, const LinkTiming&) = default;
};

enum class ConnectOutcome : std::uint8_t {
  Connecting = 0,     // the outbound link task started
  AlreadyLinked = 1,  // linked, reached through another link, or an attempt is under way
  NotConfigured = 2,  // not a configured linked server
  Refused = 3,        // unreadable target, repository failure, no password, stopping, no local endpoint
};
struct ConnectResult {
  ConnectOutcome outcome = ConnectOutcome::Refused;
  std::string hostname;  // as stored, or the given text when not found
  friend bool operator==(const ConnectResult&, const ConnectResult&) = default;
};

// A host name as the link acceptor checks a peer that must resolve: its
// addresses in the system resolver's order; empty when the lookup fails.
runtime::Awaitable<std::vector<std::string>> resolve_host(std::string host);

class LinkService {
 public:
  explicit LinkService(std::shared_ptr<LinkRuntime> runtime) : runtime_(std::move(runtime)) {}

  // 8020 to every link.
  runtime::Awaitable<LinkSendOutcome> broadcast_registered_account(RegisteredAccountRecord record);
  // The payload decoded (UTF-8 with `encoding`, else CP932), then as
  // `broadcast_typed_text` with the text first.
  runtime::Awaitable<LinkSendOutcome> broadcast_client_message(std::uint16_t message_type, std::string text,
                                                               protocol::SharedBytes payload, protocol::Encoding encoding,
                                                               std::optional<bool> skip);
  // 8015 "404 <category> <text>" to every link.
  runtime::Awaitable<LinkSendOutcome> relay_error_notice(std::uint8_t category, std::string text);
  runtime::Awaitable<LinkSendOutcome> broadcast_ban_record(std::string text);
  // 400 or 401 "<user> <channel>"; a join adds 8010 for an operator and 8009
  // for a voiced user.
  runtime::Awaitable<LinkSendOutcome> announce_channel_membership(bool join, std::string channel, std::string user,
                                                                  bool channel_operator, bool voiced);
  // "<first> <second>" in CP932 under `message_type` to every link. Only the
  // second text of 627, 628 and 652 is shortened to fit, at a character
  // boundary; skip set and true sends nothing.
  runtime::Awaitable<LinkSendOutcome> broadcast_typed_text(std::uint16_t message_type, std::string first,
                                                           std::string second, std::optional<bool> skip);
  // One route: unwrapped to it; several: wrapped to every link; `all_links`:
  // wrapped to every link.
  runtime::Awaitable<LinkSendOutcome> send_text_to_routes(std::uint16_t message_type, std::string first,
                                                          std::string second, std::vector<RouteTarget> targets,
                                                          bool all_links);
  // As above with the payload's first `prefix_length` bytes recoded to CP932
  // and the rest passed on byte for byte.
  runtime::Awaitable<LinkSendOutcome> forward_payload_to_routes(std::uint16_t message_type, std::string first,
                                                                protocol::SharedBytes payload, protocol::Encoding encoding,
                                                                std::size_t prefix_length,
                                                                std::vector<RouteTarget> targets, bool all_links);
  // 625 when `speed`, else 613.
  runtime::Awaitable<LinkSendOutcome> broadcast_level_message(std::string first, std::string second, bool speed,
                                                              std::optional<bool> skip);
  // Reserves the configured server's name and starts its outbound link task.
  runtime::Awaitable<ConnectResult> connect_linked_server(std::string target_text);
  // A directory walk: the direct links' own entries in link-name order, then
  // the servers behind each link, link by link.
  runtime::Awaitable<std::vector<std::tuple<std::string, std::string, std::string>>> list_topology_triples();
  // Per direct link: its own record, then the servers behind it.
  runtime::Awaitable<std::vector<NetworkServerRecord>> list_network_servers();
  runtime::Awaitable<std::vector<LinkTiming>> list_link_timings();
  // The routes of Synchronized links with their generations, by route id.
  runtime::Awaitable<std::vector<RouteTarget>> list_link_routes();
  // 10120 "<own route> <request id>" to each target.
  runtime::Awaitable<LinkSendOutcome> send_server_ping(std::vector<RouteTarget> targets, std::uint32_t request_id);
  // 10120 "... pingall <first> <second>", texts as each target link reads them.
  runtime::Awaitable<LinkSendOutcome> send_pingall(std::vector<RouteTarget> targets, std::uint32_t request_id,
                                                   std::string first, std::string second);

 private:
  bool running() const { return runtime_ && runtime_->local_identity.has_value(); }
  runtime::Awaitable<LinkSendOutcome> send_to_routes(std::uint16_t message_type, std::string payload,
                                                     std::vector<RouteTarget> targets, bool all_links);

  std::shared_ptr<LinkRuntime> runtime_;
};

}  // namespace brellix::links
