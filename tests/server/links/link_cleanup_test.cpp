// What a link attempt that ended half-way leaves to the cleanup: only what
// carries its own generation goes, and only while it never became active.
// Topology changes that reach a link still synchronising are held until it
// is active (or dropped with it), never lost.
#include <gtest/gtest.h>

#include "links/codec/topology_messages.h"
#include "links/link_runtime.h"
#include "links/supervision/link_supervisor.h"
#include "links/supervision/local_link_host.h"
#include "runtime/scheduler.h"
#include "server/links/link_table_fixture.h"

namespace brellix::links {
namespace {

using testing_support::message_of;

class LinkCleanupTest : public ::testing::Test {
 protected:
  // A session of `name` in `state` with its directory entry, its route and
  // route owner, and one user it announced.
  void add_registering(const std::string& name, std::int32_t route, std::uint64_t generation, LinkSessionState state) {
    {
      auto table = runtime_->table->blocking_lock();
      ASSERT_TRUE(register_link_session(*table, name, generation));
      table->find(name)->set_state(state, false);
      table->topology.direct_links.insert(name);
      table->topology.routes[route] = name;
      table->topology.link_routes[name] = route;
      table->topology.server_routes[name].insert(route);
    }
    TopologyEntry entry;
    entry.hostname = name;
    entry.route_id = route;
    runtime_->directory->blocking_lock()->links[name] = DirectoryLink{entry, {}, generation, name};
    runtime_->route_owners->blocking_lock()->owners[route] = generation;
    registry::RemoteUserRecord user;
    user.nick = "user-of-" + name;
    user.link_generation = generation;
    user.route_id = static_cast<std::uint32_t>(route);
    ASSERT_TRUE(remote_->register_remote_user(user)->added);
  }

  bool abandon(std::string name, std::uint64_t generation) {
    return scheduler_.block_on(abandon_link_registration(runtime_, remote_, std::move(name), generation)).value();
  }

  bool known(const std::string& name) {
    auto directory = runtime_->directory->blocking_lock();
    auto table = runtime_->table->blocking_lock();
    return directory->links.contains(name) && table->topology.link_routes.contains(name);
  }
  bool user_known(const std::string& name) { return remote_->lookup_remote_user("user-of-" + name)->has_value(); }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<LinkRuntime> runtime_ =
      std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
  std::shared_ptr<registry::RemoteUserTable> remote_ = registry::RemoteUserTable::create();
};

TEST_F(LinkCleanupTest, APendingReservationGoesOnlyForItsOwnGeneration) {
  {
    auto table = runtime_->table->blocking_lock();
    table->topology.direct_links.insert("b");  // an outbound target
    ASSERT_TRUE(reserve_link_name(*table, "b", 7));
  }
  EXPECT_FALSE(abandon("b", 6));
  EXPECT_TRUE(runtime_->table->blocking_lock()->reservations.contains("b"));
  EXPECT_FALSE(abandon("b", 7));
  EXPECT_FALSE(runtime_->table->blocking_lock()->reservations.contains("b"));
}

TEST_F(LinkCleanupTest, ARegisteringSessionGoesWithItsEntryRoutesAndUsers) {
  add_registering("b", 20, 7, LinkSessionState::LoggedIn);
  add_registering("c", 30, 8, LinkSessionState::LoggedIn);
  EXPECT_TRUE(abandon("b", 7));
  EXPECT_EQ(runtime_->table->blocking_lock()->find("b")->state, LinkSessionState::Retired);
  EXPECT_FALSE(known("b"));
  EXPECT_FALSE(user_known("b"));
  EXPECT_FALSE(runtime_->route_owners->blocking_lock()->owners.contains(20));
  // Another server's attempt keeps everything.
  EXPECT_TRUE(known("c"));
  EXPECT_TRUE(user_known("c"));
  EXPECT_TRUE(runtime_->route_owners->blocking_lock()->owned_by(30, 8));
}

TEST_F(LinkCleanupTest, AnActiveSessionOrANewerOneOfTheNameKeepsEverything) {
  struct Case {
    LinkSessionState state;
    std::uint64_t request_generation;
  };
  for (auto [state, request] : {Case{LinkSessionState::Synchronizing, 7}, Case{LinkSessionState::Synchronized, 7},
                                Case{LinkSessionState::LoggedIn, 6}}) {
    runtime_ = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
    remote_ = registry::RemoteUserTable::create();
    add_registering("b", 20, 7, state);
    EXPECT_FALSE(abandon("b", request));
    EXPECT_EQ(runtime_->table->blocking_lock()->find("b")->state, state);
    EXPECT_TRUE(known("b"));
    EXPECT_TRUE(user_known("b"));
  }
}

class PendingTopologyTest : public testing_support::LinkTableTest {
 protected:
  std::vector<TopologyItem> announcement() {
    TopologyEntry entry;
    entry.hostname = "new.example";
    entry.route_id = 50;
    entry.parent_route_id = 10;
    TopologyItem item;
    item.entry = entry;
    item.frame = *encode_topology_entry(entry, LinkTextMode::Cp932);
    item.route_id = 50;
    item.sender_route = 10;
    return {item};
  }
};

TEST_F(PendingTopologyTest, ASynchronisingLinkHoldsTheChangeUntilItIsActive) {
  add_link("origin", 10, 1, LinkSessionState::Synchronized);
  add_link("live", 20, 2, LinkSessionState::Synchronized);
  add_link("syncing", 30, 3, LinkSessionState::Synchronizing);
  add_link("logging", 40, 4, LinkSessionState::LoggedIn);
  auto targets = prepare_pending_topology(table_, {"origin"}, announcement());
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->deliveries.size(), 1u);
  EXPECT_EQ(targets->pending_sessions, (std::vector<std::string>{"syncing"}));
  commit_pending_topology(*targets, table_);
  ASSERT_EQ(table_.find("syncing")->held_messages.size(), 1u);
  EXPECT_EQ(table_.find("syncing")->held_messages.front().message_type, 8003);
  EXPECT_TRUE(table_.find("logging")->held_messages.empty());
  EXPECT_TRUE(drain("syncing").empty());

  // Not a topology message: no change at all.
  auto other = announcement();
  other.front().frame = message_of(8012, "x");
  EXPECT_FALSE(prepare_pending_topology(table_, {"origin"}, other));
}

TEST_F(PendingTopologyTest, ALinkThatBecameActiveMeanwhileGetsItAndAGoneOneNothing) {
  add_link("origin", 10, 1, LinkSessionState::Synchronized);
  add_link("syncing", 30, 3, LinkSessionState::Synchronizing);
  add_link("leaving", 40, 4, LinkSessionState::Synchronizing);
  auto targets = prepare_pending_topology(table_, {"origin"}, announcement());
  ASSERT_TRUE(targets);
  table_.find("syncing")->set_state(LinkSessionState::Synchronized, false);
  // "leaving" went and a new link of the name is synchronising now.
  table_.find("leaving")->set_state(LinkSessionState::Retired, false);
  ASSERT_TRUE(register_link_session(table_, "leaving", 9));
  table_.find("leaving")->set_state(LinkSessionState::Synchronizing, false);
  commit_pending_topology(*targets, table_);
  EXPECT_EQ(drain("syncing").size(), 1u);
  EXPECT_TRUE(table_.find("syncing")->held_messages.empty());
  EXPECT_TRUE(table_.find("leaving")->held_messages.empty());
}

}  // namespace
}  // namespace brellix::links
