// What a link attempt that ended half-way leaves to the cleanup: only what
// carries its own generation goes, and only while it never became active.
// Topology changes that reach a link still synchronising are held until it
// is active (or dropped with it), never lost.
#include <gtest/gtest.h>

#include <tuple>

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
  // The 8011 of a server `name` with route id `route` behind route 10.
  static TopologyItem announcement(std::int32_t route, std::string name, std::int32_t envelope = 10) {
    TopologyEntry entry;
    entry.hostname = std::move(name);
    entry.route_id = route;
    entry.parent_route_id = 10;
    TopologyItem item;
    item.entry = entry;
    item.frame = *encode_topology_entry(entry, LinkTextMode::Cp932);
    item.route_id = route;
    item.sender_route = envelope;
    return item;
  }
  static TopologyItem departure(std::int32_t route, std::string name) {
    TopologyItem item;
    item.frame = message_of(8004, name);
    item.route_id = route;
    item.sender_route = 10;
    return item;
  }
  // The pending entries of a session: (route key, envelope route, plain type, holds a sender).
  std::vector<std::tuple<std::int32_t, std::int32_t, std::uint16_t, bool>> pending(const std::string& name) {
    std::vector<std::tuple<std::int32_t, std::int32_t, std::uint16_t, bool>> out;
    for (const auto& entry : table_.find(name)->pending_topology)
      out.emplace_back(entry.route_key, entry.envelope_route, entry.plain.message_type, entry.sender.has_value());
    return out;
  }
  // What the session's peer receives once the session is active.
  std::vector<std::string> activate(const std::string& name) {
    auto* session = table_.find(name);
    auto permit = session->control->hold.try_acquire();
    EXPECT_TRUE(permit);
    SynchronizedLinkCommit commit;
    commit.name = name;
    commit.hold = std::move(*permit);
    commit.generation = session->generation;
    commit.topology = table_.topology;
    (void)commit_synchronized_session(table_, std::move(commit));
    std::vector<std::string> frames;
    for (const auto& sent : drain(name)) frames.push_back(sent.payload);
    return frames;
  }
};

TEST_F(PendingTopologyTest, ASynchronisingLinkHoldsTheChangeUntilItIsActive) {
  add_link("origin", 10, 1, LinkSessionState::Synchronized);
  add_link("live", 20, 2, LinkSessionState::Synchronized);
  add_link("syncing", 30, 3, LinkSessionState::Synchronizing);
  add_link("logging", 40, 4, LinkSessionState::LoggedIn);
  auto targets = prepare_pending_topology(table_, {"origin"}, {announcement(50, "new.example")});
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->deliveries.size(), 1u);  // "live"
  ASSERT_TRUE(targets->pending);
  ASSERT_EQ(targets->pending->size(), 1u);
  EXPECT_EQ(targets->pending->front().name, "syncing");
  EXPECT_EQ(targets->pending->front().generation, 3u);
  ASSERT_TRUE(commit_pending_topology(*targets, table_));
  EXPECT_FALSE(targets->pending);  // taken
  EXPECT_EQ(pending("syncing"), (decltype(pending("")){{50, 10, 8011, true}}));
  EXPECT_TRUE(table_.find("logging")->pending_topology.empty());
  EXPECT_TRUE(drain("syncing").empty());
  const auto frames = activate("syncing");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].substr(0, 8), "8011 10 ");
  EXPECT_TRUE(table_.find("syncing")->pending_topology.empty());
}

// One entry per route key: the first message of a key fixes its place and
// holds the sender, a later one (in the same change or a later change)
// brings its messages and envelope route.
TEST_F(PendingTopologyTest, AKeyKeepsItsFirstPlaceAndSenderAndTakesTheLatestMessage) {
  add_link("origin", 10, 1, LinkSessionState::Synchronized);
  add_link("syncing", 30, 3, LinkSessionState::Synchronizing);
  auto first = prepare_pending_topology(
      table_, {"origin"}, {announcement(50, "a.example"), announcement(60, "b.example"), departure(50, "a.example")});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->pending->front().entries.size(), 2u);
  ASSERT_TRUE(commit_pending_topology(*first, table_));
  EXPECT_EQ(pending("syncing"), (decltype(pending("")){{50, 10, 8004, true}, {60, 10, 8011, true}}));

  // A later change of key 60: no second sender for a key the session holds.
  auto second = prepare_pending_topology(table_, {"origin"}, {announcement(60, "c.example", 20)});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->pending->front().entries.front().sender);
  ASSERT_TRUE(commit_pending_topology(*second, table_));
  EXPECT_EQ(pending("syncing"), (decltype(pending("")){{50, 10, 8004, true}, {60, 20, 8011, true}}));
  const auto frames = activate("syncing");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "8004 10 a.example");
  EXPECT_EQ(frames[1].substr(0, 8), "8011 20 ");
  EXPECT_NE(frames[1].find("c.example"), std::string::npos);
}

// A change whose target no longer holds at the commit (the session became
// active, went, or was replaced by a new one of the name) is abandoned
// whole: no session's pending list changes, nothing is pushed.
TEST_F(PendingTopologyTest, ATargetThatNoLongerHoldsAbandonsTheWholeChange) {
  enum class Change : std::uint8_t { Activated, Retired, Replaced };
  for (auto change : {Change::Activated, Change::Retired, Change::Replaced}) {
    table_.sessions.clear();
    queues_.clear();
    add_link("origin", 10, 1, LinkSessionState::Synchronized);
    add_link("first", 30, 3, LinkSessionState::Synchronizing);
    add_link("second", 40, 4, LinkSessionState::Synchronizing);
    auto targets = prepare_pending_topology(table_, {"origin"}, {announcement(50, "new.example")});
    ASSERT_TRUE(targets);
    ASSERT_EQ(targets->pending->size(), 2u);
    auto* second = table_.find("second");
    switch (change) {
      case Change::Activated: second->set_state(LinkSessionState::Synchronized, false); break;
      case Change::Retired: second->set_state(LinkSessionState::Retired, false); break;
      case Change::Replaced:
        second->set_state(LinkSessionState::Retired, false);
        ASSERT_TRUE(register_link_session(table_, "second", 9));
        table_.find("second")->set_state(LinkSessionState::Synchronizing, false);
        break;
    }
    EXPECT_FALSE(commit_pending_topology(*targets, table_)) << static_cast<int>(change);
    EXPECT_FALSE(targets->pending);
    EXPECT_TRUE(table_.find("first")->pending_topology.empty());
    EXPECT_TRUE(table_.find("second")->pending_topology.empty());
    EXPECT_TRUE(drain("first").empty());
    if (change != Change::Replaced) {
      EXPECT_TRUE(drain("second").empty());
    }
  }
}

// Only the topology messages can wait for a session: another type fails a
// change's targets, and only while it meets a synchronising session.
TEST_F(PendingTopologyTest, OtherTypesFailOnlyATargetBeingBuilt) {
  add_link("live", 20, 2, LinkSessionState::Synchronized);
  add_link("syncing", 30, 3, LinkSessionState::Synchronizing);
  const PendingTopologyItem other{50, 10, message_of(8012, "x")};
  auto none = prepare_pending_topology_targets(table_, {"live", "gone"}, {other});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(prepare_pending_topology_targets(table_, {"syncing"}, {other}));
  for (std::uint16_t type : {8004, 8011, 8027}) {
    auto built = prepare_pending_topology_targets(table_, {"syncing"}, {PendingTopologyItem{50, 10, message_of(type, "x")}});
    ASSERT_TRUE(built) << type;
    EXPECT_EQ(built->size(), 1u);
  }
  // A target without entries is still checked at the commit.
  auto empty = prepare_pending_topology_targets(table_, {"syncing"}, {});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  table_.find("syncing")->set_state(LinkSessionState::Synchronized, false);
  EXPECT_FALSE(commit_pending_topology_targets(empty, table_));
  std::optional<std::vector<PendingTopologyTarget>> nothing;
  EXPECT_TRUE(commit_pending_topology_targets(nothing, table_));
}

}  // namespace
}  // namespace brellix::links
