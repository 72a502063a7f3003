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

LinkRuntime::LinkRuntime(std::int32_t own_route, std::shared_ptr<LinkTableCell> table)
    : LinkRuntime(own_route, std::move(table), runtime::make_unbounded_queue<LinkCleanupRequest>()) {}

LinkRuntime::LinkRuntime(std::int32_t own_route, std::shared_ptr<LinkTableCell> table,
                         std::pair<LinkCleanupSender, LinkCleanupReceiver> cleanup)
    : own_route(own_route),
      table(std::move(table)),
      cleanup_sender(std::move(cleanup.first)),
      cleanup_receiver(std::make_shared<CleanupReceiverCell>(std::move(cleanup.second))) {}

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

LinkCleanupGuard::~LinkCleanupGuard() {
  if (disarmed_ || !sender_) return;
  if (!sender_->send(LinkCleanupRequest{name_, generation_, teardown_}))
    observability::write_event_line("BRELLIX_SERVER_LINK_CLEANUP_DEGRADED error_id=cleanup-coordinator-closed");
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
