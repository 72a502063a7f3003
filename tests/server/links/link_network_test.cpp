// Three link runtimes over loopback: what one server learns through another.
#include <gtest/gtest.h>

#include "link_network_harness.h"
#include "links/link_service.h"

namespace brellix::links {
namespace {

using testing::LinkNetwork;
using testing::message;
using testing::user_payload;

class LinkNetworkTest : public ::testing::Test {
 protected:
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
};

TEST_F(LinkNetworkTest, AServerLearnsTheUsersBehindItsPeerFromThePeersInitialSynchronisation) {
  LinkNetwork network(scheduler_);
  network.add("a", 10, {"alice"});
  network.add("b", 20, {"bob"});
  network.add("c", 30, {"carol"});
  network.link("b", "c");
  auto& ab = network.link("a", "b");
  EXPECT_TRUE(network.server("a").knows("carol"));
  EXPECT_TRUE(network.server("a").knows("bob"));
  EXPECT_TRUE(network.server("b").knows("alice"));

  // Closing b's end ends a's loop with PeerClosed.
  network.close(ab.b_socket);
  EXPECT_TRUE(LinkNetwork::wait_until([&] { return ab.a_done->load(); }));
  EXPECT_EQ(*ab.a_end, session::close::PeerClosed);
}

TEST_F(LinkNetworkTest, AServerThatJoinsBehindAHubKeepsTheHubsOtherLinksUp) {
  LinkNetwork network(scheduler_);
  network.add("a", 10, {"alice"});
  network.add("b", 20, {"bob"});
  network.add("c", 30, {"carol"});
  auto& ab = network.link("a", "b");
  network.link("c", "b");  // b announces c to a
  ASSERT_TRUE(LinkNetwork::wait_until([&] {
    auto table = network.server("a").runtime->table->blocking_lock();
    return table->topology.routes.contains(30);
  }));

  // A later login on c reaches a through b, wrapped with c's route id.
  network.push("b", "a", *protocol::encode_8003_message(30, message(8012, user_payload("late", 30)), 2048));
  EXPECT_TRUE(LinkNetwork::wait_until([&] { return network.server("a").knows("late"); }));
  EXPECT_FALSE(ab.a_done->load()) << "a keeps its link to b";

  // An 8012 of a server never announced on the link still ends it.
  network.push("b", "a", *protocol::encode_8003_message(20, message(8012, user_payload("ghost", 99)), 2048));
  EXPECT_TRUE(LinkNetwork::wait_until([&] { return ab.a_done->load(); }));
  EXPECT_EQ(*ab.a_end, session::close::PeerClosed);
}

TEST_F(LinkNetworkTest, ARoutedMessageTravelsTheCanonicalRoute) {
  LinkNetwork network(scheduler_);
  network.add("a", 10, {});
  network.add("b", 20, {});
  network.add("c", 30, {});
  network.link("a", "b");
  network.link("c", "b");
  ASSERT_TRUE(LinkNetwork::wait_until([&] {
    auto table = network.server("a").runtime->table->blocking_lock();
    return table->topology.routes.contains(30);
  }));
  {
    auto table = network.server("a").runtime->table->blocking_lock();
    auto generation = table->find("b")->generation;
    EXPECT_EQ(send_to_route(*table, 30, generation, 10, message(402, "hello c")), 1);
  }
  auto& c = network.server("c");
  EXPECT_TRUE(LinkNetwork::wait_until([&] {
    std::lock_guard lock(c.handler->mutex);
    return !c.handler->seen.empty();
  }));
  std::lock_guard lock(c.handler->mutex);
  ASSERT_EQ(c.handler->seen.size(), 1u);
  EXPECT_EQ(c.handler->seen[0].kind, LinkOriginKind::Routed);
  EXPECT_EQ(c.handler->seen[0].route_id, 10);
  EXPECT_EQ(c.handler->seen[0].payload, "hello c");
}

TEST_F(LinkNetworkTest, ABanReachesEachLinkOnceAndAnIpBanOnlyBrellixPeers) {
  LinkNetwork network(scheduler_);
  network.add("a", 10, {}, LinkDialect::Brellix);
  network.add("b", 20, {}, LinkDialect::Brellix);
  network.add("c", 30, {}, LinkDialect::SlavaNap24);
  network.link("a", "b");
  network.link("b", "c");  // c hears a only through b's flood
  LinkService service(network.server("a").runtime);
  auto user_ban = service.broadcast_typed_text(612, "op", "baduser flooding", std::nullopt);
  ASSERT_TRUE(scheduler_.block_on(std::move(user_ban)).value());
  auto ip_ban = service.broadcast_typed_text(612, "op", "10.1.2.3 flooding", std::nullopt);
  ASSERT_TRUE(scheduler_.block_on(std::move(ip_ban)).value());
  auto bans_seen = [&](const std::string& name) {
    auto& handler = *network.server(name).handler;
    std::lock_guard lock(handler.mutex);
    std::vector<std::string> payloads;
    for (const auto& seen : handler.seen)
      if (seen.type == 612) payloads.push_back(seen.payload);
    return payloads;
  };
  ASSERT_TRUE(LinkNetwork::wait_until([&] { return bans_seen("b").size() == 2 && bans_seen("c").size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more arrives
  EXPECT_EQ(bans_seen("b"), (std::vector<std::string>{"op baduser flooding", "op 10.1.2.3 flooding"}));
  EXPECT_EQ(bans_seen("c"), (std::vector<std::string>{"op baduser flooding"}));
}

}  // namespace
}  // namespace brellix::links
