#include "links/link_side.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "link_table_fixture.h"
#include "runtime/scheduler.h"

namespace brellix::links {
namespace {


// a (route 10, with 11 behind it) and b (route 20), both Synchronized; own
// route 7.
class LinkSideTest : public ::testing::Test {
 protected:
  LinkSideTest() {
    runtime_->local_identity = LinkIdentity{};
    auto table = runtime_->table->blocking_lock();
    for (auto [name, route, generation] : {std::tuple{"a", 10, 1}, std::tuple{"b", 20, 2}})
      queues_.emplace(name, testing_support::add_synchronized_link(*table, name, route, generation));
    table->topology.routes[11] = "a";
  }
  template <typename T>
  T run(runtime::Awaitable<T> task) {
    return scheduler_.block_on(std::move(task)).value();
  }
  std::vector<std::string> drain(const std::string& name) {
    std::vector<std::string> sent;
    while (auto item = queues_.at(name).try_receive())
      sent.push_back(std::to_string(item->message_type) + ":" + std::string(item->frame.view()));
    return sent;
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<LinkRuntime> runtime_ =
      std::make_shared<LinkRuntime>(7, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
  std::shared_ptr<registry::RemoteUserTable> remote_users_ = registry::RemoteUserTable::create();
  std::map<std::string, LinkOutboundReceiver> queues_;
};

TEST_F(LinkSideTest, TheRelayCellsOperationsReachTheLinkService) {
  LinkSide relays(LinkSideParts{runtime_, remote_users_});
  EXPECT_TRUE(run(relays.broadcast_membership_to_links(true, "alice", "#chan", true, false)));
  EXPECT_EQ(drain("a"), (std::vector<std::string>{"8003:400 7 alice #chan", "8003:8010 7 #chan alice 7 1 1"}));
  drain("b");

  EXPECT_TRUE(run(relays.broadcast_privileged_text(627, "op", "hello", true)));  // from a link: not sent back
  EXPECT_TRUE(drain("a").empty());
  EXPECT_TRUE(run(relays.broadcast_privileged_text(627, "op", "hello", false)));
  EXPECT_EQ(drain("a"), (std::vector<std::string>{"8003:627 7 op hello"}));
  drain("b");

  // A targeted relay goes only towards the links of the named users.
  registry::RemoteUserRecord carol;
  carol.nick = "carol";
  carol.route_id = 11;
  carol.link_generation = 1;
  ASSERT_TRUE(remote_users_->register_remote_user(carol));
  EXPECT_TRUE(run(relays.relay_message_to_links(205, "alice", "hi", {"carol", "nobody"}, false)));
  EXPECT_EQ(drain("a"), (std::vector<std::string>{"8007:11 7 205 alice hi"}));
  EXPECT_TRUE(drain("b").empty());

  LinkSide idle(LinkSideParts{});
  EXPECT_TRUE(run(idle.broadcast_privileged_command(627, "op", protocol::SharedBytes::copy_of("x"), protocol::Encoding::Cp932, false)))
      << "a failed broadcast answers true";
  EXPECT_EQ(run(idle.broadcast_membership_to_links(false, "a", "#c", false, false)),
            std::unexpected(features::LinkBroadcastError::RuntimeUnavailable));
}

TEST_F(LinkSideTest, BrokeringQueriesAnswerWithoutWaitingForTheTable) {
  LinkSide brokering(LinkSideParts{runtime_});
  EXPECT_EQ(brokering.query_route_link_flag(11, 1), 0);
  EXPECT_EQ(brokering.query_route_link_flag(11, 2), kNoUsableLink) << "stale generation";
  EXPECT_TRUE(brokering.route_not_ready(10)) << "registered less than a minute ago";
  EXPECT_FALSE(brokering.route_not_ready(99)) << "no direct session";
  auto search = brokering.broadcast_search_to_links(protocol::Message{200, protocol::SharedBytes::copy_of("q")});
  EXPECT_EQ(search.route_ids, (std::vector<std::uint32_t>{10, 11, 20}));
  ASSERT_EQ(search.deliveries.size(), 2u);
  EXPECT_EQ(search.deliveries[0].route_id, 10u);
  EXPECT_EQ(search.deliveries[0].message.payload.view(), "200 7 q");
  // A user behind link a is addressed (8100) and relayed through a (8007).
  EXPECT_TRUE(run(brokering.deliver_to_remote_user("carol", 11, 1,
                                                   protocol::Message{205, protocol::SharedBytes::copy_of("hi")})));
  EXPECT_EQ(drain("a"), (std::vector<std::string>{"8007:11 7 8100 carol 205 hi"}));
  EXPECT_FALSE(run(brokering.deliver_to_remote_user("carol", 11, 2, protocol::Message{205, {}}))) << "stale generation";
  EXPECT_TRUE(run(brokering.send_server_message("b", protocol::Message{10120, protocol::SharedBytes::copy_of("7 1")})));
  EXPECT_EQ(drain("b"), (std::vector<std::string>{"10120:7 1"}));

  // While another task holds the table, nothing waits: no usable link, not ready.
  auto held = runtime_->table->blocking_lock();
  EXPECT_EQ(brokering.query_route_link_flag(11, 1), kNoUsableLink);
  EXPECT_TRUE(brokering.route_not_ready(99));
  EXPECT_TRUE(brokering.broadcast_search_to_links(protocol::Message{200, {}}).deliveries.empty());
}

// A search asks whether any server lies behind the links. A busy table
// answers as its last holder left it, since the lock may be handed to a
// task of the asking thread, which cannot run while it asks.
TEST_F(LinkSideTest, SearchRoutesOfABusyTableAreThoseItsLastHolderLeft) {
  LinkSide brokering(LinkSideParts{runtime_});
  EXPECT_TRUE(brokering.has_search_routes());
  {
    auto held = runtime_->table->blocking_lock();
    EXPECT_TRUE(brokering.has_search_routes());
    held->topology.routes.clear();
    EXPECT_TRUE(brokering.has_search_routes()) << "a change shows once its holder lets go";
  }
  EXPECT_FALSE(brokering.has_search_routes());
  {
    auto held = runtime_->table->blocking_lock();
    EXPECT_FALSE(brokering.has_search_routes()) << "busy, and nothing behind the links";
  }
  // Moved guards: only the one holding the lock leaves a summary, also
  // when an empty one is moved over it.
  auto first = runtime_->table->try_lock();
  ASSERT_TRUE(first.has_value());
  auto second = std::move(*first);
  second->topology.routes[30] = "b";
  *first = std::move(second);
  EXPECT_FALSE(runtime_->table->last_summary()) << "still held";
  *first = std::move(second);
  EXPECT_TRUE(runtime_->table->last_summary());
  EXPECT_TRUE(runtime_->table->try_lock().has_value()) << "the lock was given back";
}

}  // namespace
}  // namespace brellix::links

namespace brellix::links {
namespace {

TEST_F(LinkSideTest, TheServerTextCommandsSeeTheNetworkThroughTheLinkService) {
  {
    auto directory = runtime_->directory->blocking_lock();
    TopologyEntry a;
    a.hostname = "a";
    a.first_text = "2.1";
    a.third_text = "opa";
    a.route_id = 10;
    TopologyEntry behind;
    behind.hostname = "d";
    behind.route_id = 11;
    behind.parent_route_id = 10;
    directory->links["a"] = DirectoryLink{a, {behind}, 1, "a"};
    auto table = runtime_->table->blocking_lock();
    *table->find("a")->timing->lock_ignoring_poison() = table->clock->now();
  }
  LinkSide status(LinkSideParts{runtime_});
  auto servers = run(status.list_linked_servers());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "a");
  EXPECT_EQ(servers[0].version, "2.1");
  EXPECT_TRUE(servers[0].direct);
  EXPECT_FALSE(servers[1].direct);
  ASSERT_EQ(run(status.list_lag()).size(), 1u);
  auto routes = run(status.list_ping_routes());
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].server, "a");
  EXPECT_EQ(routes[0].user, "opa");

  auto targets = run(status.list_ping_all_targets());
  EXPECT_EQ(targets, (std::vector<std::string>{"10 1", "11 1", "20 2"}));
  EXPECT_TRUE(run(status.send_ping_all({"10 1", "junk"}, 77, "op", "#c")));
  auto sent = drain("a");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("10120:")) << sent[0];
  EXPECT_FALSE(run(status.send_ping_all({"20 9"}, 77, "op", "#c"))) << "a stale generation is not sent";
}

// The login redirect reads each server's users (figure a) and limit (figure
// c); a server that reported nothing, or no limit, must not look as if it
// had free places.
TEST_F(LinkSideTest, TheRedirectCountsTakeOnlyServersThatReportedALimit) {
  {
    auto directory = runtime_->directory->blocking_lock();
    TopologyEntry a;
    a.hostname = "a";
    a.route_id = 10;
    TopologyEntry quiet;
    quiet.hostname = "q";
    quiet.route_id = 11;
    quiet.parent_route_id = 10;
    TopologyEntry unlimited;
    unlimited.hostname = "u";
    unlimited.route_id = 12;
    unlimited.parent_route_id = 10;
    directory->links["a"] = DirectoryLink{a, {quiet, unlimited}, 1, "a"};
  }
  ASSERT_TRUE(remote_users_->set_link_owner(10, registry::LinkOwner{"a", "", 1, 1}).has_value());
  ASSERT_EQ(remote_users_->apply_route_figures(10, 1, {40, 0, 0, 100, true}, false), 1);
  ASSERT_TRUE(remote_users_->set_link_owner(12, registry::LinkOwner{"u", "", 1, 1}).has_value());
  ASSERT_EQ(remote_users_->apply_route_figures(12, 1, {5, 0, 0, 0, true}, false), 1);

  LinkSide side(LinkSideParts{.runtime = runtime_, .remote_users = remote_users_});
  auto loads = run(side.linked_server_user_counts());
  ASSERT_EQ(loads.size(), 3u);
  std::map<std::string, std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> by_host;
  for (const auto& load : loads) by_host[load.host] = {load.users, load.max_users};
  using Counts = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
  EXPECT_EQ(by_host["a"], (Counts{40, 100}));
  EXPECT_EQ(by_host["q"], (Counts{std::nullopt, std::nullopt})) << "no figures reported";
  EXPECT_EQ(by_host["u"], (Counts{std::nullopt, std::nullopt})) << "no limit reported";

  LinkSide gone(LinkSideParts{.remote_users = remote_users_});
  EXPECT_TRUE(run(gone.linked_server_user_counts()).empty());
}

}  // namespace
}  // namespace brellix::links
