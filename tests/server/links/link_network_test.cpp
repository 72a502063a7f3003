// Three link runtimes over loopback: what one server learns through another.
#include <gtest/gtest.h>

#include "features/search/linked_share_service.h"
#include "link_network_harness.h"
#include "links/link_service.h"
#include "registry/user_egress.h"
#include "server/registry/registry_fixture.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/plain_guild_port.h"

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
  // Nothing more arrives.
  EXPECT_TRUE(::brellix::testing::stays_false([&] { return bans_seen("b").size() != 2 || bans_seen("c").size() != 1; }));
  EXPECT_EQ(bans_seen("b"), (std::vector<std::string>{"op baduser flooding", "op 10.1.2.3 flooding"}));
  EXPECT_EQ(bans_seen("c"), (std::vector<std::string>{"op baduser flooding"}));
}

TEST_F(LinkNetworkTest, AReplyForAUserHereReachesBrokeringsRouterDirectOrThroughAHub) {
  LinkNetwork network(scheduler_);
  auto& a = network.add("a", 10, {"alice"});
  network.add("b", 20, {});
  network.add("c", 30, {});
  // a's own users and the users it knows of on other servers, behind its
  // reply router.
  auto registry = registry::SessionRegistry::create();
  auto remote = registry::RemoteUserTable::create();
  auto egress = registry::UserEgress::create(registry, remote, 8192);
  auto login = registry::testing::login_of("alice");
  login.identity.encoding = protocol::Encoding::Utf8;
  auto alice = registry::testing::log_in(*registry, std::move(login));
  ASSERT_TRUE(alice);
  features::LinkedServing serving{.context = {.guild = brellix::testing::plain_guild_port()}};
  serving.context.registry = registry;
  serving.context.egress = egress;
  serving.context.pool = &scheduler_.blocking_pool();
  serving.context.locale = settings::ProtocolLocale::En;
  auto router =
      std::make_shared<features::LinkedShareQueryService>(std::move(serving), scheduler_.clock(), scheduler_.executor());
  a.runtime->reply_router = router;
  network.link("a", "b");
  network.link("c", "b");
  ASSERT_TRUE(LinkNetwork::wait_until([&] {
    auto table = a.runtime->table->blocking_lock();
    return table->topology.routes.contains(30);
  }));
  std::uint64_t ab_generation = 0;
  {
    auto table = a.runtime->table->blocking_lock();
    ab_generation = table->find("b")->generation;
  }
  for (const auto& [nick, route] : {std::pair{"bob", 20}, std::pair{"carol", 30}}) {
    registry::RemoteUserRecord record;
    record.nick = nick;
    record.route_id = static_cast<std::uint32_t>(route);
    record.link_generation = ab_generation;
    ASSERT_TRUE(remote->register_remote_user(record));
  }

  // Straight from b, and from c routed through b (an 8007 for route 10).
  network.push("b", "a", message(8100, "alice 205 bob hello from b"));
  {
    auto table = network.server("c").runtime->table->blocking_lock();
    const auto generation = table->find("b")->generation;
    EXPECT_EQ(send_to_route(*table, 10, generation, 30, message(8100, "alice 205 carol hello from c")), 1);
  }
  // The router's sender check: carol does not live behind route 20.
  network.push("b", "a", message(8100, "alice 205 carol not from b"));

  std::vector<features::testing::ReceivedFrame> received;
  auto read_alice = [&] {
    while (auto item = alice->outbound.try_receive()) {
      if (auto* frames = std::get_if<registry::FramesItem>(&*item)) {
        for (auto& frame : features::testing::split_runtime_frames(frames->frames)) received.push_back(std::move(frame));
      }
    }
    return received.size();
  };
  ASSERT_TRUE(LinkNetwork::wait_until([&] { return read_alice() >= 2; }));
  EXPECT_TRUE(::brellix::testing::stays_false([&] { return read_alice() != 2; }));  // nothing more arrives
  EXPECT_EQ(received, (std::vector<features::testing::ReceivedFrame>{{205, "bob hello from b"},
                                                                    {205, "carol hello from c"}}));
  router->stop();
}

}  // namespace
}  // namespace brellix::links
