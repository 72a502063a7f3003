// The link side: the one implementation of the features' link port, through
// which commands, channel relays, brokering, the server commands, logins and
// the rules of relayed messages reach the linked servers. Bootstrap makes it
// before the commands (over a link runtime that no supervision runs yet, so
// that it answers as over the degraded runtime) and hands it to each of them.
// It holds the link runtime weakly: the runtime owns the relayed-message
// handler, which holds this object, and once the runtime has gone every
// operation answers as the port's "no link side".
// Any task. The synchronous queries (route and server link flags, search
// routes, route readiness, the search flood) never wait on a worker: they
// take the table lock only when it is free at once, after a few retries, and
// answer "no usable link" (or "not ready") when it is not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/linked_servers_port.h"
#include "links/link_runtime.h"
#include "links/link_service.h"
#include "links/linked_user_notices.h"
#include "registry/remote_users.h"

namespace brellix::runtime {
class Scheduler;
}

namespace brellix::links {

// What link supervision does for the server commands' link control: end
// the link with a server, remove a configured server. Empty: those kinds
// answer "cannot".
struct LinkControlHooks {
  std::function<bool(std::string_view hostname)> end_link;
  std::function<runtime::Awaitable<features::LinkControlAnswer>(std::string server)> remove;
};

// One message for a user of a linked server: addressed to that user (8100)
// and sent along the user's route, inside an 8007 relay when the user sits
// behind the linked server rather than on it. The name travels in the
// link's text encoding. Not sent (false) in the degraded runtime, on a link
// of the 2.3 dialect, or when the route's session is gone or has another
// generation.
runtime::Awaitable<bool> send_to_remote_user(std::shared_ptr<LinkRuntime> runtime, std::string name,
                                             std::uint32_t route_id, std::uint64_t generation,
                                             protocol::Message message);

struct LinkSideParts {
  std::weak_ptr<LinkRuntime> runtime = {};
  // Finds the links that carry named users and each server's reported
  // figures; none: a targeted relay reaches no one and every count is 0.
  std::shared_ptr<registry::RemoteUserTable> remote_users = nullptr;
  // Runs the blocking channel parts; none: they reach no link.
  runtime::Scheduler* scheduler = nullptr;
  LinkControlHooks control = {};
  // None: no guild listens to linked users' changes.
  std::shared_ptr<LinkedUserNotices> user_notices = nullptr;
};

class LinkSide final : public features::LinkedServersPort {
 public:
  explicit LinkSide(LinkSideParts parts) : parts_(std::move(parts)) {}

  runtime::Awaitable<std::vector<features::LinkAttachedUser>> list_link_attached_users() override;
  runtime::Awaitable<bool> broadcast_privileged_command(std::uint16_t message_type, std::string_view actor,
                                                        protocol::SharedBytes payload, protocol::Encoding encoding,
                                                        bool has_origin) override;
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_text(
      std::uint16_t message_type, std::string_view actor, std::string_view payload, bool has_origin) override;
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_target(
      std::string_view actor, std::string_view target, std::uint32_t value, std::uint8_t flag) override;

  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_membership_to_links(
      bool joined, std::string_view nick, std::string_view channel, bool channel_operator, bool voiced) override;
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> relay_message_to_links(
      std::uint16_t message_type, std::string_view sender, std::string_view payload,
      std::vector<std::string> user_names, bool broadcast) override;
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> relay_payload_to_links(
      std::uint16_t message_type, std::string_view sender, protocol::SharedBytes payload, protocol::Encoding encoding,
      std::size_t prefix_length, std::vector<std::string> user_names, bool broadcast) override;
  void broadcast_channel_parts_blocking(std::vector<std::string> names, std::string channel) override;

  runtime::Awaitable<bool> relay_wallop_to_links(std::uint32_t category, std::string text) override;
  runtime::Awaitable<bool> relay_user_offline(std::string name) override;
  runtime::Awaitable<features::LinkedSend> relay_error_notice(std::uint8_t category, std::string text) override;
  runtime::Awaitable<features::LinkedSend> broadcast_registered_account(RegisteredAccountRecord record) override;

  std::optional<std::int32_t> own_route(bool require_identity) const override;
  runtime::Awaitable<std::optional<std::uint8_t>> session_dialect(std::uint64_t generation) override;
  std::uint8_t query_route_link_flag(std::uint32_t route_id, std::uint64_t generation) override;
  runtime::Awaitable<bool> send_route_message(std::uint32_t route_id, std::uint64_t generation,
                                              protocol::Message message) override;
  runtime::Awaitable<bool> deliver_to_remote_user(std::string_view name, std::uint32_t route_id,
                                                  std::uint64_t generation, protocol::Message message) override;
  runtime::Awaitable<void> broadcast_wrapped(protocol::Message message) override;
  runtime::Awaitable<bool> send_wrapped_to_session(std::uint64_t generation, protocol::Message message) override;
  std::uint8_t query_server_link_flag(std::string_view server_name) override;
  runtime::Awaitable<bool> send_server_message(std::string server_name, protocol::Message message) override;
  runtime::Awaitable<bool> broadcast_to_links(protocol::Message message) override;

  SearchBroadcast broadcast_search_to_links(const protocol::Message& search) override;
  bool has_search_routes() override;
  bool route_not_ready(std::uint32_t route_id) override;

  // Every server of the network; a server behind a link is not direct. The
  // version is the first text its topology entry carries.
  runtime::Awaitable<std::vector<features::LinkedServerEntry>> list_linked_servers() override;
  // Direct links with a ping outstanding, in link-name order.
  runtime::Awaitable<std::vector<features::LinkLag>> list_lag() override;
  // The user a server's topology entry names, where it names one.
  runtime::Awaitable<std::vector<features::PingRoute>> list_ping_routes() override;
  // The routes of synchronised links, written "<route id> <generation>".
  runtime::Awaitable<std::vector<std::string>> list_ping_all_targets() override;
  runtime::Awaitable<bool> send_ping_all(std::vector<std::string> targets, std::uint32_t timestamp,
                                         std::string operator_name, std::string channel) override;
  runtime::Awaitable<bool> send_server_ping(std::vector<std::string> targets, std::uint32_t timestamp) override;
  runtime::Awaitable<std::optional<features::LinkControlAnswer>> control_link(features::LinkControlKind kind,
                                                                              std::string server) override;
  // A server that reported no limit takes nobody.
  runtime::Awaitable<std::vector<features::LinkedServerLoad>> linked_server_user_counts() override;

  void user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after) override;

 private:
  // The link service over the runtime while it lives; over none after
  // (every send answers RuntimeUnavailable).
  LinkService service() const { return LinkService(parts_.runtime.lock()); }
  std::vector<RouteTarget> routes_of(const std::vector<std::string>& user_names) const;
  std::optional<LinkTableCell::Guard> try_table(const std::shared_ptr<LinkRuntime>& runtime) const;

  LinkSideParts parts_;
};

}  // namespace brellix::links
