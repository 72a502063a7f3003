#include "links/link_runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "links/codec/link_fields.h"
#include "links/codec/transport_utilities.h"
#include "links/link_traffic.h"
#include "observability/event_line.h"

namespace brellix::links {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii_text(a) == lower_ascii_text(b);
}

}  // namespace

std::string_view describe(LinkDirection direction) {
  return direction == LinkDirection::Outbound ? "Outbound" : "Inbound";
}

LinkRuntime::LinkRuntime(std::int32_t own_route, std::shared_ptr<LinkTableCell> table)
    : LinkRuntime(own_route, std::move(table), runtime::make_unbounded_queue<LinkCleanupRequest>()) {}

LinkRuntime::LinkRuntime(std::int32_t own_route, std::shared_ptr<LinkTableCell> table,
                         std::pair<LinkCleanupSender, LinkCleanupReceiver> cleanup)
    : own_route(own_route),
      table(std::move(table)),
      cleanup_sender(std::move(cleanup.first)),
      cleanup_receiver(std::make_shared<CleanupReceiverCell>(std::move(cleanup.second))) {}

LinkRuntime install_link_handlers(LinkRuntime runtime, std::shared_ptr<LinkMessageHandler> handler,
                                  std::shared_ptr<LinkMessageHandler> second_handler) {
  runtime.handler = std::move(handler);
  runtime.second_handler = std::move(second_handler);
  return runtime;
}

void spawn_link_cleanup_task(const std::shared_ptr<LinkRuntime>& runtime,
                             const boost::asio::any_io_executor& executor) {
  auto guard = runtime->cleanup_receiver->lock();
  if (!guard) {
    std::fputs("cleanup receiver mutex\n", stderr);
    std::abort();
  }
  // Without a body installed the receiver stays for a later call.
  if (!**guard || !runtime->coordinator) return;
  auto receiver = std::move(***guard);
  (*guard)->reset();
  boost::asio::co_spawn(executor, runtime->coordinator(std::move(receiver), std::weak_ptr<LinkRuntime>(runtime)),
                        boost::asio::detached);
}

LinkCleanupGuard::LinkCleanupGuard(std::string name, LinkCleanupSender sender, std::uint64_t generation, bool teardown)
    : name_(std::move(name)), sender_(std::move(sender)), generation_(generation), teardown_(teardown) {}

LinkCleanupGuard::LinkCleanupGuard(LinkCleanupGuard&& other) noexcept
    : name_(std::move(other.name_)),
      sender_(std::move(other.sender_)),
      generation_(other.generation_),
      teardown_(other.teardown_),
      disarmed_(std::exchange(other.disarmed_, true)) {}

LinkCleanupGuard::~LinkCleanupGuard() {
  if (disarmed_ || !sender_) return;
  if (!sender_->send(LinkCleanupRequest{name_, generation_, teardown_}))
    observability::write_event_line("BRELLIX_SERVER_LINK_CLEANUP_DEGRADED error_id=cleanup-coordinator-closed");
}

// kept alive by: the runtime's shared handle, held by value
runtime::Awaitable<std::uint8_t> query_route_link_flag_task(std::shared_ptr<LinkRuntime> runtime, std::int32_t route_id,
                                                            std::uint64_t generation) {
  if (!runtime) co_return kNoUsableLink;
  auto table = co_await runtime->table->lock();
  co_return query_route_link_flag(*table, route_id, generation);
}

// kept alive by: the runtime's shared handle, held by value
runtime::Awaitable<std::uint8_t> send_to_route_task(std::shared_ptr<LinkRuntime> runtime, std::int32_t route_id,
                                                    std::uint64_t generation, protocol::Message message) {
  if (!runtime) co_return 0;
  auto table = co_await runtime->table->lock();
  co_return send_to_route(*table, route_id, generation, runtime->own_route, std::move(message));
}

// kept alive by: the runtime's shared handle, held by value
runtime::Awaitable<void> broadcast_wrapped_task(std::shared_ptr<LinkRuntime> runtime, protocol::Message message) {
  if (!runtime) co_return;
  auto table = co_await runtime->table->lock();
  if (auto deliveries = broadcast_local_wrapped(*table, runtime->own_route, message))
    push_link_deliveries(std::move(*deliveries), table->clock->now());
}

std::variant<EndpointRoute, EndpointLookup> find_route_by_endpoint(const LinkTable& table, std::string_view endpoint) {
  const auto wanted = split_host_port(endpoint);
  std::optional<EndpointRoute> found;
  for (const auto& [route, server] : table.topology.routes) {
    auto session = table.sessions.find(server);
    if (session == table.sessions.end() || session->second.state != LinkSessionState::Synchronized) continue;
    std::string_view recorded = server;
    if (!route_is_own(table.topology, server, route)) {
      auto endpoints = table.topology.endpoints.find(server);
      if (endpoints == table.topology.endpoints.end()) continue;
      auto text = endpoints->second.find(route);
      if (text == endpoints->second.end()) continue;
      recorded = text->second;
    }
    auto parts = split_host_port(recorded);
    if (!parts) continue;
    bool matches = wanted ? equal_ignoring_ascii_case(parts->host, wanted->host) && parts->port == wanted->port
                          : equal_ignoring_ascii_case(parts->host, endpoint);
    if (!matches) continue;
    if (found) return EndpointLookup::Ambiguous;
    found = EndpointRoute{route, session->second.generation};
  }
  if (!found) return EndpointLookup::NotFound;
  return *found;
}

// kept alive by: the runtime's shared handle, held by value
runtime::Awaitable<std::variant<EndpointRoute, EndpointLookup>> resolve_route_by_endpoint(
    std::shared_ptr<LinkRuntime> runtime, std::string endpoint) {
  if (!runtime) co_return EndpointLookup::NotFound;
  auto table = co_await runtime->table->lock();
  co_return find_route_by_endpoint(*table, endpoint);
}

runtime::Awaitable<std::optional<std::uint8_t>> link_session_state(std::shared_ptr<LinkTableCell> table,
                                                                   std::string name) {
  std::optional<std::uint8_t> state;
  if (table) {
    auto guard = co_await table->lock();
    if (const auto* session = guard->find(name)) state = static_cast<std::uint8_t>(session->state);
  }
  co_return state;
}

}  // namespace brellix::links
