#include "links/link_table.h"

#include <gtest/gtest.h>

#include "link_table_fixture.h"
#include "protocol/link_payloads.h"
#include "runtime/scheduler.h"

namespace brellix::links {
namespace {

using testing_support::LinkTableTest;
using testing_support::message_of;
using testing_support::Sent;
using State = LinkSessionState;

TEST_F(LinkTableTest, NameStatusAndAvailability) {
  add_link("hub", 10, 1, State::Synchronized);
  table_.topology.neighbours["hub"] = {"leaf"};
  table_.topology.direct_links.insert("leaf");
  table_.topology.direct_links.insert("fresh");
  table_.topology.direct_links.insert("old");
  add_link("old", 12, 1, State::Registered);
  ASSERT_TRUE(retire_unsynchronized_session(table_, "old", 1));

  EXPECT_FALSE(reserve_link_name(table_, "leaf", 5));  // reached through another link
  EXPECT_FALSE(reserve_link_name(table_, "hub", 5));   // live session
  EXPECT_TRUE(is_link_name_available(table_, "fresh"));
  EXPECT_FALSE(reserve_link_name(table_, "stranger", 5));  // not a configured direct link
  EXPECT_TRUE(is_link_name_available(table_, "old"));
  EXPECT_TRUE(reserve_link_name(table_, "old", 5));
  EXPECT_FALSE(is_link_name_available(table_, "old"));  // reserved
  EXPECT_FALSE(reserve_link_name(table_, "old", 6));

  release_reservation(table_, "old", 6);  // other generation: kept
  EXPECT_TRUE(table_.reservations.contains("old"));
  // Registration replaces the tombstone and takes the reservation.
  EXPECT_FALSE(register_link_session(table_, "hub", 7));
  auto receiver = register_link_session(table_, "old", 5);
  ASSERT_TRUE(receiver);
  EXPECT_FALSE(table_.reservations.contains("old"));
  EXPECT_EQ(table_.find("old")->state, State::Registered);
  EXPECT_EQ(table_.find("old")->text_flag, kNoUsableLink);
}

TEST_F(LinkTableTest, InboundReservationChecks) {
  table_.topology.direct_links = {"peer", "other"};
  table_.topology.routes[40] = "other";
  table_.topology.link_routes["other"] = 40;
  table_.topology.neighbours["other"] = {"far"};
  struct Case {
    const char* what;
    std::int32_t peer_route;
    std::vector<std::int32_t> announced_routes;
    std::int32_t own_route;
    std::vector<std::string> announced_names;
    bool accepted;
  };
  const Case cases[] = {
      {"peer route held by another server", 40, {}, 5, {}, false},
      {"announces our own route", 20, {5}, 5, {}, false},
      {"announces another server's route", 20, {40}, 5, {}, false},
      {"announces a name reached elsewhere", 20, {}, 5, {"far"}, false},
      {"announces a direct link", 20, {}, 5, {"other"}, false},
      {"plain", 20, {21, 22}, 5, {"p1"}, true},
  };
  for (const auto& c : cases) {
    table_.reservations.clear();
    // Asking first gives the same answer and takes nothing.
    EXPECT_EQ(inbound_link_admissible(table_, "peer", c.peer_route, c.announced_routes, c.own_route,
                                      c.announced_names),
              c.accepted)
        << c.what;
    EXPECT_TRUE(table_.reservations.empty()) << c.what;
    EXPECT_EQ(register_inbound_reservation(table_, "peer", 3, c.peer_route, c.announced_routes, c.own_route,
                                           c.announced_names),
              c.accepted)
        << c.what;
    EXPECT_EQ(table_.reservations.contains("peer"), c.accepted) << c.what;
  }
  const auto& stored = table_.reservations.at("peer");
  EXPECT_TRUE(stored.inbound);
  EXPECT_EQ(stored.generation, 3u);
}

TEST_F(LinkTableTest, CrossConnectAndARefusedInboundAttemptPutsTheOutboundReservationBack) {
  table_.topology.direct_links = {"peer"};
  ASSERT_TRUE(reserve_link_name(table_, "peer", 1));
  // Our route is higher: the outbound attempt stands.
  EXPECT_FALSE(register_inbound_reservation(table_, "peer", 2, 10, {}, 20, {}));
  EXPECT_FALSE(table_.reservations.at("peer").inbound);
  // Ours is lower but the inbound attempt fails a check: nothing changes.
  EXPECT_FALSE(register_inbound_reservation(table_, "peer", 2, 20, {10}, 10, {}));
  ASSERT_TRUE(table_.reservations.contains("peer"));
  EXPECT_FALSE(table_.reservations.at("peer").inbound);
  EXPECT_EQ(table_.reservations.at("peer").generation, 1u);
  // Ours is lower: the inbound attempt would win, but asking leaves the
  // outbound reservation where it is.
  EXPECT_FALSE(inbound_link_admissible(table_, "peer", 10, {}, 20, {}));
  EXPECT_TRUE(inbound_link_admissible(table_, "peer", 20, {}, 10, {}));
  EXPECT_FALSE(table_.reservations.at("peer").inbound);
  EXPECT_EQ(table_.reservations.at("peer").generation, 1u);
  // Ours is lower: the inbound attempt wins.
  EXPECT_TRUE(register_inbound_reservation(table_, "peer", 2, 20, {}, 10, {}));
  EXPECT_TRUE(table_.reservations.at("peer").inbound);
  EXPECT_EQ(table_.reservations.at("peer").generation, 2u);
}

TEST_F(LinkTableTest, StateAdvancesNeedTheRightStateAndGenerationAndAlwaysReleaseTheHold) {
  add_link("peer", 10, 4, State::Registered);
  auto* session = table_.find("peer");
  auto watch = session->subscribe_state();

  EXPECT_FALSE(mark_session_synchronizing(table_, hold("peer")));  // not LoggedIn yet
  auto stale = hold("peer");
  stale.generation = 3;
  EXPECT_FALSE(mark_session_logged_in(table_, std::move(stale)));
  EXPECT_TRUE(mark_session_logged_in(table_, hold("peer")));  // hold() fails if a hold was kept
  EXPECT_EQ(session->state, State::LoggedIn);
  EXPECT_EQ(session->control->state.load(), 1);
  EXPECT_TRUE(mark_session_synchronizing(table_, hold("peer")));
  EXPECT_EQ(session->control->state.load(), 2);
  EXPECT_FALSE(watch.has_changed().value());  // advances by the session itself are not announced

  EXPECT_FALSE(set_link_text_flag(table_, "peer", 3, 1));
  EXPECT_FALSE(set_link_dialect(table_, "peer", 3, LinkDialect::Tolvane));
  EXPECT_TRUE(set_link_text_flag(table_, "peer", 4, 1));
  EXPECT_TRUE(set_link_dialect(table_, "peer", 4, LinkDialect::Tolvane));
  EXPECT_EQ(session->text_flag, 1);
  EXPECT_EQ(session->dialect, LinkDialect::Tolvane);
}

TEST_F(LinkTableTest, PrepareLinkSessionWaitsForTheHold) {
  add_link("peer", 10, 4, State::LoggedIn);
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto stale = scheduler.block_on(prepare_link_session(table_, "peer", 3)).value();
  EXPECT_FALSE(stale);
  auto prepared = scheduler.block_on(prepare_link_session(table_, "peer", 4)).value();
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(table_.find("peer")->control->hold.try_acquire());  // held
  EXPECT_TRUE(mark_session_synchronizing(table_, std::move(*prepared)));
  EXPECT_TRUE(table_.find("peer")->control->hold.try_acquire());  // released
}

TEST_F(LinkTableTest, RetireUnsynchronizedSession) {
  add_link("live", 10, 1, State::Synchronized);
  add_link("young", 20, 2, State::LoggedIn);
  add_route_behind("young", 21);
  table_.find("young")->held_messages.push_back(message_of(8003, "x"));
  auto watch = table_.find("young")->subscribe_state();

  table_.reservations["live"] = LinkReservation{.generation = 1};
  EXPECT_FALSE(retire_unsynchronized_session(table_, "live", 1));
  EXPECT_FALSE(table_.reservations.contains("live"));  // the reservation goes all the same
  EXPECT_EQ(table_.find("live")->state, State::Synchronized);

  EXPECT_FALSE(retire_unsynchronized_session(table_, "young", 9));
  EXPECT_TRUE(retire_unsynchronized_session(table_, "young", 2));
  const auto* young = table_.find("young");
  EXPECT_EQ(young->state, State::Retired);
  EXPECT_EQ(young->control->state.load(), 4);
  EXPECT_TRUE(watch.has_changed().value());
  EXPECT_FALSE(young->outbound);
  EXPECT_TRUE(closed("young"));
  EXPECT_TRUE(young->held_messages.empty());
  EXPECT_FALSE(table_.topology.routes.contains(20));
  EXPECT_FALSE(table_.topology.routes.contains(21));
  EXPECT_TRUE(table_.topology.routes.contains(10));
}

TEST_F(LinkTableTest, RouteQueriesPerStateAndGeneration) {
  add_link("live", 10, 1, State::Synchronized);
  add_route_behind("live", 11);
  add_link("syncing", 20, 2, State::Synchronizing);
  table_.find("live")->text_flag = 1;

  EXPECT_EQ(query_route_link_flag(table_, 10, 1), 1);
  EXPECT_EQ(query_route_link_flag(table_, 11, 1), 1);  // behind the link
  EXPECT_EQ(query_route_link_flag(table_, 10, 2),
            kNoUsableLink);  // stale generation
  EXPECT_EQ(query_route_link_flag(table_, 20, 2),
            kNoUsableLink);  // not yet Synchronized
  EXPECT_EQ(query_route_link_flag(table_, 99, 1),
            kNoUsableLink);  // unknown route

  EXPECT_EQ(link_route_of_session(table_, "live", 1), 10);
  EXPECT_EQ(link_route_of_session(table_, "syncing", 2), 20);
  EXPECT_EQ(link_route_of_session(table_, "live", 2), std::nullopt);
}

TEST_F(LinkTableTest, CommitDisplacesDeliversPendingTopologyNamedFirstAndPairsHeldMessages) {
  add_link("old", 10, 1, State::Synchronized);
  add_link("new", 20, 2, State::Synchronizing);
  add_link("other", 30, 3, State::Synchronized);
  auto* fresh = table_.find("new");
  auto other_queue = *table_.find("other")->outbound;
  auto event = [&](std::int32_t route, std::string_view key, std::string_view body) {
    return PendingTopologyEntry{message_of(8011, key), message_of(8003, body), other_queue, route, 10};
  };
  fresh->pending_topology.push_back(event(5, "k", "first"));
  fresh->pending_topology.push_back(event(6, "unnamed", "later"));
  fresh->pending_topology.push_back(event(7, "k2", "second"));
  fresh->held_messages = {message_of(8003, "held 1"), message_of(8003, "held 2")};
  auto old_watch = table_.find("old")->subscribe_state();
  auto new_watch = fresh->subscribe_state();

  LinkTopology next;
  next.direct_links = {"new", "other"};
  next.routes = {{20, "new"}, {30, "other"}};
  table_.reservations["released"] = LinkReservation{.generation = 77};
  std::vector<PreparedLinkSession> displaced;
  displaced.push_back(hold("old"));
  auto spare_queue = runtime::make_unbounded_queue<features::LinkOutboundMessage>();
  std::vector<LinkOutboundSender> held_queues{other_queue, other_queue, spare_queue.first};
  std::vector<PendingEventKey> keys{{7, 8011, protocol::SharedBytes::copy_of("k2")},
                                    {5, 8011, protocol::SharedBytes::copy_of("k")}};
  auto prepared = hold("new");
  SynchronizedLinkCommit commit{"new",        std::move(prepared.hold), 2,    next,
                                {"released"}, std::move(displaced),     keys, held_queues};
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(commit_synchronized_session(table_, std::move(commit)), std::vector<std::uint64_t>{1});

  EXPECT_EQ(table_.topology.routes, next.routes);
  EXPECT_FALSE(table_.reservations.contains("released"));
  EXPECT_EQ(table_.find("old")->state, State::Retired);
  EXPECT_TRUE(old_watch.has_changed().value());
  EXPECT_TRUE(closed("old"));
  EXPECT_EQ(fresh->state, State::Synchronized);
  EXPECT_EQ(fresh->control->state.load(), 3);
  EXPECT_FALSE(new_watch.has_changed().value());
  EXPECT_TRUE(fresh->pending_topology.empty());
  EXPECT_TRUE(fresh->held_messages.empty());
  // The named events in the named order, then the others as they came.
  EXPECT_EQ(drain("other"), (std::vector<Sent>{{8003, "second", 2},
                                               {8003, "first", 2},
                                               {8003, "later", 2},
                                               {8003, "held 1", 2},
                                               {8003, "held 2", 2}}));
  EXPECT_FALSE(spare_queue.second.try_receive());  // more queues than held messages:
                                                   // nothing for the spare
  EXPECT_TRUE(table_.find("new")->control->hold.try_acquire());
  EXPECT_TRUE(table_.find("old")->control->hold.try_acquire());
}

TEST_F(LinkTableTest, PrepareSynchronizedSessionWrapsOnceForEverySynchronizedLink) {
  add_link("a", 10, 1, State::Synchronized);
  add_link("b", 20, 2, State::Synchronizing);
  auto prepared = prepare_synchronized_session(table_, 7, {message_of(8011, "x"), message_of(214, "1 2 3")});
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->messages.size(), 2u);
  EXPECT_EQ(prepared->messages[1].payload.view(), "214 7 1 2 3");
  ASSERT_EQ(prepared->targets.size(), 1u);
  EXPECT_EQ(prepared->targets[0].generation, 1u);
  EXPECT_FALSE(prepare_synchronized_session(table_, 7, {message_of(8011, std::string(kMaxWrapped, 'x'))}));
}

TEST_F(LinkTableTest, DisconnectIsAllOrNone) {
  add_link("a", 10, 1, State::Synchronized);
  add_link("b", 20, 2, State::Synchronizing);
  add_link("c", 30, 3, State::Registered);
  ASSERT_TRUE(retire_unsynchronized_session(table_, "c", 3));
  table_.find("b")->held_messages.push_back(message_of(8003, "x"));

  for (auto bad : {std::string("c"), std::string("missing")}) {
    std::vector<PreparedLinkSession> list;
    list.push_back(hold("a"));
    list.push_back(bad == "c" ? hold("c") : PreparedLinkSession{bad, {}, 9});
    EXPECT_FALSE(prepare_disconnect_sessions(table_, std::move(list))) << bad;
    EXPECT_EQ(table_.find("a")->state, State::Synchronized);
    EXPECT_TRUE(table_.topology.routes.contains(10));
  }
  std::vector<PreparedLinkSession> stale;
  stale.push_back(hold("a"));
  stale.back().generation = 5;
  EXPECT_FALSE(prepare_disconnect_sessions(table_, std::move(stale)));

  std::vector<PreparedLinkSession> list;
  list.push_back(hold("a"));
  list.push_back(hold("b"));
  EXPECT_TRUE(prepare_disconnect_sessions(table_, std::move(list)));
  for (auto name : {"a", "b"}) {
    EXPECT_EQ(table_.find(name)->state, State::Retired) << name;
    EXPECT_TRUE(closed(name)) << name;
    EXPECT_TRUE(table_.find(name)->control->hold.try_acquire()) << name;
  }
  EXPECT_TRUE(table_.find("b")->held_messages.empty());
  EXPECT_TRUE(table_.topology.routes.empty());
}

TEST(TopologyOutboxTest, CoalescesPerRouteAndKeepsTheFirstSequence) {
  TopologyOutbox outbox;
  outbox.targets["a"];
  outbox.targets["b"];
  TopologyEntry first;
  first.hostname = "s1";
  first.route_id = 5;
  first.port = 8888;
  TopologyEntry second = first;
  second.port = 9999;
  ASSERT_TRUE(broadcast_topology_entry(outbox, {"a", "nobody"}, 1, first));
  ASSERT_TRUE(broadcast_topology_entry(outbox, {"a", "b"}, 2, second));
  EXPECT_EQ(outbox.version, 2u);
  EXPECT_FALSE(outbox.targets.contains("nobody"));
  const auto& slot = outbox.targets["a"].at(5);
  EXPECT_EQ(slot.sequence, 1u);
  EXPECT_EQ(slot.event_tag, 2);
  EXPECT_EQ(slot.entry, second);
  EXPECT_EQ(slot.frame.message_type, 8011);
  EXPECT_NE(slot.frame.payload.view().find("9999"), std::string_view::npos);
  EXPECT_EQ(outbox.targets["b"].at(5).sequence, 2u);

  ASSERT_TRUE(broadcast_topology_removal(outbox, {"a"}, 3, 5, message_of(8004, "gone")));
  EXPECT_FALSE(outbox.targets["a"].at(5).entry);
  EXPECT_EQ(outbox.targets["a"].at(5).frame.message_type, 8004);
  EXPECT_EQ(outbox.targets["a"].at(5).sequence, 1u);
  // Three signals coalesce into one wake-up.
  {
    auto woken = outbox.wake.try_acquire();
    ASSERT_TRUE(woken);
    EXPECT_FALSE(outbox.wake.try_acquire());
  }
}

}  // namespace
}  // namespace brellix::links
