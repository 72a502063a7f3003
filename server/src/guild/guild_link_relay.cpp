#include "guild/guild_link_relay.h"

#include <algorithm>
#include <set>
#include <utility>

#include "encoding/cp932.h"
#include "features/command/command_runtime.h"
#include "features/messaging/offline_messages.h"
#include "links/codec/user_records.h"
#include "links/link_runtime.h"
#include "links/link_service.h"
#include "links/supervision/presented_users.h"
#include "links/supervision/user_sync_tasks.h"
#include "observability/event_line.h"
#include "settings/store/settings_control.h"

namespace brellix::guild {

namespace {

// Presented users and their departures go to the links whose records carry
// them as this server's own users, always in the first dialect's layout.
bool takes_presented_users(links::LinkDialect dialect) {
  return dialect == links::LinkDialect::SlavaNap24 || dialect == links::LinkDialect::Brellix;
}

// The frame to every synchronised link that takes presented users; true
// when each of them took it (also when there is none).
runtime::Awaitable<bool> push_to_presenting_links(std::shared_ptr<links::LinkRuntime> runtime,
                                                  protocol::Message message) {
  // Every user a guild peer presents comes here: pushed with the other
  // short steps handed in while the table is busy.
  auto build = [message = std::move(message)](links::LinkDialect) { return std::optional(message); };
  auto pushing = links::push_to_dialects(std::move(runtime), takes_presented_users, std::move(build));
  co_return co_await std::move(pushing);
}

struct Stopped {};

}  // namespace

GuildLinkHub::GuildLinkHub(std::weak_ptr<links::LinkRuntime> runtime) : runtime_(std::move(runtime)) {}

runtime::Awaitable<bool> GuildLinkHub::present_user(LinkUserOnline user) {
  auto runtime = runtime_.lock();
  if (!runtime || !runtime->local_identity) co_return false;
  const links::PresentedGuildUser presented{std::move(user.label), std::move(user.client), user.shared,
                                            user.hidden, user.speed, user.level};
  auto snapshot = links::presented_user_snapshot(presented, runtime->own_route);
  if (user.address != 0) snapshot.ipv4 = user.address;
  snapshot.data_port = user.port;
  auto record = links::encode_user_sync(snapshot, nullptr, nullptr, links::LinkDialect::SlavaNap24);
  if (!record) {
    observability::write_event_line("BRELLIX_SERVER_LINK_USER_SYNC_DEGRADED error_id=guild-user-encode");
    co_return false;
  }
  auto pushing = push_to_presenting_links(std::move(runtime), std::move(*record));
  co_return co_await std::move(pushing);
}

runtime::Awaitable<bool> GuildLinkHub::withdraw_user(std::string label) {
  auto runtime = runtime_.lock();
  if (!runtime || !runtime->local_identity) co_return false;
  auto name = encoding::encode_cp932(label);
  if (!name) co_return false;
  auto pushing =
      push_to_presenting_links(std::move(runtime), protocol::Message{8014, protocol::SharedBytes::copy_of(*name)});
  co_return co_await std::move(pushing);
}

runtime::Awaitable<bool> GuildLinkHub::show_membership(bool joined, std::string label, std::string channel) {
  auto runtime = runtime_.lock();
  if (!runtime) co_return false;
  links::LinkService service(std::move(runtime));
  auto sent = co_await service.announce_channel_membership(joined, std::move(channel), std::move(label), false, false);
  co_return sent.has_value();
}

runtime::Awaitable<bool> GuildLinkHub::relay_channel_text(std::uint16_t type, std::string label, std::string payload,
                                                          std::vector<registry::OwningLink> destinations) {
  auto runtime = runtime_.lock();
  if (!runtime) co_return false;
  // One route per link, whatever the number of its users in the channel.
  std::vector<links::RouteTarget> targets;
  std::set<std::pair<std::uint32_t, std::uint64_t>> seen;
  for (const auto& link : destinations) {
    if (seen.emplace(link.route_id, link.link_generation).second)
      targets.push_back(links::RouteTarget{link.route_id, link.link_generation});
  }
  if (targets.empty()) co_return true;
  links::LinkService service(std::move(runtime));
  auto sent =
      co_await service.send_text_to_routes(type, std::move(label), std::move(payload), std::move(targets), false);
  co_return sent.has_value();
}

runtime::Awaitable<bool> GuildLinkHub::send_to_linked_servers(std::uint16_t type, std::string sender,
                                                              std::string text) {
  auto runtime = runtime_.lock();
  if (!runtime) co_return false;
  links::LinkService service(std::move(runtime));
  auto sent = co_await service.broadcast_typed_text(type, std::move(sender), std::move(text), std::nullopt);
  co_return sent.has_value();
}

GuildOfflineStore::GuildOfflineStore(const features::CommandRuntime& runtime)
    : runtime_(std::make_unique<features::CommandRuntime>(features::clone_command_runtime(runtime))) {
  runtime_->guild.reset();
  runtime_->guild_service.reset();
}

GuildOfflineStore::~GuildOfflineStore() = default;

bool GuildOfflineStore::enabled() const {
  return runtime_->settings && runtime_->settings->message_service.load(std::memory_order_acquire);
}

bool GuildOfflineStore::has_store() const { return runtime_->database != nullptr; }

runtime::Awaitable<bool> GuildOfflineStore::store(std::string sender, std::string recipient, std::string body) {
  // A guild user's encoding is not known here: the body counts as a linked
  // server's user's does.
  auto storing = features::store_bounded_offline_message(features::clone_command_runtime(*runtime_), std::move(sender),
                                                        std::move(recipient), std::move(body), std::nullopt);
  const auto outcome = co_await std::move(storing);
  if (outcome == features::OfflineWriteOutcome::Failed) observability::write_event_line("BRELLIX_MSGSERV_DEGRADED write");
  co_return outcome == features::OfflineWriteOutcome::Stored;
}

runtime::Awaitable<void> run_guild_link_relay(LinkRelayReceiver events, std::weak_ptr<GuildLinkHub> hub,
                                              std::shared_ptr<registry::RemoteUserTable> remote_users,
                                              runtime::WatchReceiver<bool> stop) {
  for (;;) {
    if (stop.borrow()) co_return;
    using Next = std::variant<Stopped, LinkRelayEvent>;
    auto on_stop = [](auto) { return std::optional<Next>(Stopped{}); };
    auto on_event = [](std::expected<LinkRelayEvent, runtime::QueueError>&& got) {
      if (!got) return std::optional<Next>(Stopped{});
      return std::optional<Next>(std::move(*got));
    };
    auto waiting = runtime::select(runtime::branch(stop.changed_source(), on_stop),
                                   runtime::branch(events.source(), on_event));
    Next next = co_await std::move(waiting);
    auto* event = std::get_if<LinkRelayEvent>(&next);
    if (!event) co_return;
    auto strong = hub.lock();
    if (!strong) co_return;
    bool taken = false;
    if (auto* online = std::get_if<LinkUserOnline>(event)) {
      taken = co_await strong->present_user(std::move(*online));
    } else if (auto* offline = std::get_if<LinkUserOffline>(event)) {
      taken = co_await strong->withdraw_user(std::move(offline->label));
    } else if (auto* membership = std::get_if<LinkChannelMembership>(event)) {
      taken = co_await strong->show_membership(membership->joined, std::move(membership->label),
                                               std::move(membership->channel));
    } else if (auto* text = std::get_if<LinkChannelText>(event)) {
      std::vector<registry::OwningLink> destinations;
      if (remote_users) {
        auto members = remote_users->list_remote_channel_members(text->channel);
        if (!members) {
          observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=link-text-destinations");
          continue;
        }
        for (const auto& member : *members) destinations.push_back(member.owning_link());
      }
      taken = co_await strong->relay_channel_text(text->type, std::move(text->label), std::move(text->payload),
                                                  std::move(destinations));
    }
    if (!taken) observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=link-relay");
  }
}

}  // namespace brellix::guild
