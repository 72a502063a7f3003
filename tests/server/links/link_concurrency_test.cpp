// Broadcasts, admissions and a disconnect from several threads at once
// through the one table lock: every message reaches each link that stays,
// in each sender's order, and the disconnected link's queue simply ends.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "links/link_runtime.h"
#include "links/link_traffic.h"
#include "runtime/scheduler.h"

namespace brellix::links {
namespace {

constexpr int kRounds = 300;

runtime::Awaitable<void> admit_many(std::shared_ptr<LinkRuntime> runtime) {
  for (int i = 0; i < kRounds; ++i) {
    auto table = co_await runtime->table->lock();
    auto frame = protocol::Message{8003, protocol::SharedBytes::copy_of("205 10 bob " + std::to_string(i))};
    (void)admit_inbound_wrapped(*table, "a", 1, frame, true, false);
  }
}

runtime::Awaitable<void> broadcast_many(std::shared_ptr<LinkRuntime> runtime) {
  for (int i = 0; i < kRounds; ++i) {
    auto message = protocol::Message{205, protocol::SharedBytes::copy_of("me " + std::to_string(i))};
    co_await broadcast_wrapped_task(runtime, std::move(message));
  }
}

runtime::Awaitable<bool> disconnect_c(std::shared_ptr<LinkRuntime> runtime) {
  auto table = co_await runtime->table->lock();
  auto prepared = co_await prepare_link_session(*table, "c", 3);
  if (!prepared) co_return false;
  std::vector<PreparedLinkSession> list;
  list.push_back(std::move(*prepared));
  co_return prepare_disconnect_sessions(*table, std::move(list));
}

TEST(LinkConcurrencyTest, BroadcastsAdmissionsAndADisconnectAtOnce) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{4, {}}};
  auto runtime = std::make_shared<LinkRuntime>(7, std::make_shared<LinkTableCell>(scheduler.clock(), 4096));
  std::map<std::string, LinkOutboundReceiver> queues;
  {
    auto table = runtime->table->blocking_lock();
    int route = 10, generation = 1;
    for (auto name : {"a", "b", "c"}) {
      table->topology.direct_links.insert(name);
      table->topology.routes[route] = name;
      table->topology.link_routes[name] = route;
      queues.emplace(name, std::move(*register_link_session(*table, name, generation)));
      table->find(name)->set_state(LinkSessionState::Synchronized, false);
      route += 10;
      ++generation;
    }
  }
  auto admitting = std::async(std::launch::async, [&] { return scheduler.block_on(admit_many(runtime)); });
  auto broadcasting = std::async(std::launch::async, [&] { return scheduler.block_on(broadcast_many(runtime)); });
  auto disconnecting = std::async(std::launch::async, [&] { return scheduler.block_on(disconnect_c(runtime)); });
  ASSERT_TRUE(admitting.get());
  ASSERT_TRUE(broadcasting.get());
  auto disconnected = disconnecting.get();
  ASSERT_TRUE(disconnected);
  EXPECT_TRUE(*disconnected);

  // b stays: every flood from a and every local broadcast, each in order.
  int next_flood = 0, next_local = 0;
  while (auto item = queues.at("b").try_receive()) {
    std::string payload(item->frame.view());
    if (payload.starts_with("205 10 bob ")) {
      EXPECT_EQ(payload, "205 10 bob " + std::to_string(next_flood++));
    } else {
      EXPECT_EQ(payload, "205 7 me " + std::to_string(next_local++));
    }
  }
  EXPECT_EQ(next_flood, kRounds);
  EXPECT_EQ(next_local, kRounds);
  // c's queue ends after whatever reached it before the disconnect.
  while (queues.at("c").try_receive()) {
  }
  auto end = queues.at("c").try_receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), runtime::QueueError::Closed);
}

}  // namespace
}  // namespace brellix::links
