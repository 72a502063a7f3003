// Three link runtimes over loopback: what one server learns through another.
#include <gtest/gtest.h>

#include "link_network_harness.h"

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

}  // namespace
}  // namespace brellix::links
