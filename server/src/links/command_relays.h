// The link service as privileged commands, channel relays and brokering
// reach it: one object for the runtime's link relay cell (effects'
// `LinkCommandRelay` and handlers' `ChannelLinkRelay`) and one for
// brokering's `BrokeringLinks`. Link supervision creates both and installs
// them in serve.
// Any task. Brokering's synchronous queries read the session table only when
// its lock is free at once (see `LinkBrokering`).
#pragma once

#include <functional>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/channels/channel_relays.h"
#include "features/moderation/privileged_command.h"
#include "features/search/brokering_context.h"
#include "features/text_commands/text_command_links.h"
#include "links/link_service.h"
#include "registry/remote_users.h"
#include "protocol/text_payload.h"

namespace brellix::runtime {
class Scheduler;
}

namespace brellix::links {

class LinkCommandRelays final : public features::LinkCommandRelay, public features::ChannelLinkRelay {
 public:
  // `remote_users` finds the links that carry named users; none: a
  // targeted relay reaches no one.
  // `scheduler` runs the blocking channel parts; none: they reach no link.
  LinkCommandRelays(std::shared_ptr<LinkService> service, std::shared_ptr<registry::RemoteUserTable> remote_users,
                    runtime::Scheduler* scheduler = nullptr)
      : service_(std::move(service)), remote_users_(std::move(remote_users)), scheduler_(scheduler) {}

  runtime::Awaitable<std::vector<features::LinkAttachedUser>> list_link_attached_users() override;
  // A command that came from a link (`has_origin`) is not sent back out.
  runtime::Awaitable<bool> broadcast_privileged_command(std::uint16_t message_type, std::string_view actor,
                                                        protocol::SharedBytes payload, protocol::Encoding encoding,
                                                        bool has_origin) override;
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_text(
      std::uint16_t message_type, std::string_view actor, std::string_view payload, bool has_origin) override;
  // 625 (speed) or 613 (data port) "<actor> <target> <value>".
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

 private:
  std::vector<RouteTarget> routes_of(const std::vector<std::string>& user_names) const;

  std::shared_ptr<LinkService> service_;
  std::shared_ptr<registry::RemoteUserTable> remote_users_;
  runtime::Scheduler* scheduler_ = nullptr;
};

// What link supervision does for the server commands' link control: end
// the link with a server, remove a configured server. Empty: those kinds
// answer "cannot".
struct LinkControlHooks {
  std::function<bool(std::string_view hostname)> end_link;
  std::function<runtime::Awaitable<features::LinkControlAnswer>(std::string server)> remove;
};

// The ">server" text commands' view of the network. Ping-all targets are the
// routes of synchronised links, written "<route id> <generation>".
class LinkStatusAdapter final : public features::LinkStatusService {
 public:
  // `remote_users` gives each server's reported users and limit; none: 0.
  explicit LinkStatusAdapter(std::shared_ptr<LinkService> service, LinkControlHooks hooks = {},
                             std::shared_ptr<registry::RemoteUserTable> remote_users = nullptr)
      : service_(std::move(service)), hooks_(std::move(hooks)), remote_users_(std::move(remote_users)) {}

  // Every server of the network; a server behind a link is not direct. The
  // version is the first text its topology entry carries.
  runtime::Awaitable<std::vector<features::LinkedServerEntry>> list_linked_servers() override;
  // Direct links with a ping outstanding, in link-name order.
  runtime::Awaitable<std::vector<features::LinkLag>> list_lag() override;
  // The user a server's topology entry names, where it names one.
  runtime::Awaitable<std::vector<features::PingRoute>> list_ping_routes() override;
  runtime::Awaitable<std::vector<std::string>> list_ping_all_targets() override;
  runtime::Awaitable<bool> send_ping_all(std::vector<std::string> targets, std::uint32_t timestamp,
                                         std::string operator_name, std::string channel) override;
  runtime::Awaitable<bool> send_server_ping(std::vector<std::string> targets, std::uint32_t timestamp) override;
  runtime::Awaitable<std::optional<features::LinkControlAnswer>> control_link(features::LinkControlKind kind,
                                                                              std::string server) override;

 private:
  std::shared_ptr<LinkService> service_;
  LinkControlHooks hooks_;
  std::shared_ptr<registry::RemoteUserTable> remote_users_;
};

// Delivery to a user of a linked server along its route; link
// synchronisation's.
class RemoteUserSender {
 public:
  virtual ~RemoteUserSender() = default;
  virtual runtime::Awaitable<bool> send_to_remote_user(std::string name, std::uint32_t route_id,
                                                       std::uint64_t generation, protocol::Message message) = 0;
};

// Brokering's synchronous queries must not wait on a worker: they take the
// table lock only when it is free at once (after a few retries) and answer
// "no usable link" (or "not ready") when it is not.
class LinkBrokering final : public features::BrokeringLinks {
 public:
  LinkBrokering(std::shared_ptr<LinkRuntime> runtime, std::shared_ptr<RemoteUserSender> remote_sender)
      : runtime_(std::move(runtime)), remote_sender_(std::move(remote_sender)) {}

  std::uint8_t query_route_link_flag(std::uint32_t route_id, std::uint64_t generation) override;
  runtime::Awaitable<bool> send_route_message(std::uint32_t route_id, std::uint64_t generation,
                                              protocol::Message message) override;
  runtime::Awaitable<bool> deliver_to_remote_user(std::string_view name, std::uint32_t route_id,
                                                  std::uint64_t generation, protocol::Message message) override;
  SearchBroadcast broadcast_search_to_links(const protocol::Message& search) override;
  bool has_search_routes() override;
  bool route_not_ready(std::uint32_t route_id) override;
  std::uint8_t query_server_link_flag(std::string_view server_name) override;
  runtime::Awaitable<bool> send_server_message(std::string server_name, protocol::Message message) override;
  runtime::Awaitable<bool> broadcast_to_links(protocol::Message message) override;

 private:
  std::optional<LinkTableCell::Guard> try_table() const;

  std::shared_ptr<LinkRuntime> runtime_;
  std::shared_ptr<RemoteUserSender> remote_sender_;
};

}  // namespace brellix::links
