// Servers leaving the network: the teardown of a direct link (marked and
// announced only when the network knew of it, told to the other links), a
// peer's own delink, which ends its link, and departures behind a peer,
// passed on under the departed server's route; then the status report the
// administration reads of all this, and the blocking forms that reach it.
#include <gtest/gtest.h>

#include <thread>

#include "links/link_host.h"
#include "links/link_runtime.h"
#include "links/link_service.h"
#include "links/supervision/link_status.h"
#include "links/supervision/link_teardown.h"
#include "links/supervision/local_link_host.h"
#include "runtime/scheduler.h"
#include "server/links/link_table_fixture.h"

namespace brellix::links {
namespace {

using testing_support::Sent;

TopologyEntry server(std::string name, std::int32_t route, std::int32_t parent, std::uint16_t port = 8888) {
  TopologyEntry entry;
  entry.hostname = std::move(name);
  entry.route_id = route;
  entry.parent_route_id = parent;
  entry.port = port;
  return entry;
}

class LinkDeparturesTest : public ::testing::Test {
 protected:
  static constexpr std::int32_t kOwnRoute = 1;

  // A direct link in `state` with the servers behind it (each registered
  // to the link's route table), one user per server, and its queue.
  void add_link(const std::string& name, std::int32_t route, std::uint64_t generation, LinkSessionState state,
                std::vector<TopologyEntry> behind = {}) {
    {
      auto table = runtime_->table->blocking_lock();
      table->topology.direct_links.insert(name);
      table->topology.routes[route] = name;
      table->topology.link_routes[name] = route;
      table->topology.server_routes[name].insert(route);
      for (const auto& entry : behind) {
        table->topology.routes[entry.route_id] = name;
        table->topology.server_routes[name].insert(entry.route_id);
      }
      auto receiver = register_link_session(*table, name, generation);
      ASSERT_TRUE(receiver);
      queues_.insert_or_assign(name, std::move(*receiver));
      table->find(name)->text_flag = 0;
      table->find(name)->set_state(state, false);
    }
    for (const auto& entry : behind) add_user("user-of-" + entry.hostname, entry.route_id, generation);
    add_user("user-of-" + name, route, generation);
    runtime_->directory->blocking_lock()->links[name] =
        DirectoryLink{server(name, route, kOwnRoute), std::move(behind), generation, name};
  }
  void add_user(const std::string& nick, std::int32_t route, std::uint64_t generation) {
    registry::RemoteUserRecord user;
    user.nick = nick;
    user.link_generation = generation;
    user.route_id = static_cast<std::uint32_t>(route);
    ASSERT_TRUE(remote_->register_remote_user(user)->added);
  }
  bool user_known(const std::string& nick) { return remote_->lookup_remote_user(nick)->has_value(); }
  std::vector<Sent> drain(const std::string& name) { return testing_support::drain_queue(queues_.at(name)); }
  std::map<std::string, std::uint8_t, std::less<>> marks() { return runtime_->table->blocking_lock()->lost_servers; }
  bool tear_down(std::string name, std::uint64_t generation, DepartureReason reason) {
    return scheduler_
        .block_on(tear_down_link_topology(runtime_, remote_, LinkDeparture{std::move(name), generation, reason, {}}))
        .value();
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<LinkRuntime> runtime_ =
      std::make_shared<LinkRuntime>(kOwnRoute, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
  std::shared_ptr<registry::RemoteUserTable> remote_ = registry::RemoteUserTable::create();
  std::map<std::string, LinkOutboundReceiver> queues_;
};

TEST_F(LinkDeparturesTest, ALiveLinkGoesWithEverythingBehindItMarkedAndToldToTheOthers) {
  add_link("b", 20, 7, LinkSessionState::Synchronized, {server("c", 30, 20), server("d", 40, 30)});
  add_link("x", 60, 9, LinkSessionState::Synchronized);
  // Another generation of the link: nothing changes.
  EXPECT_FALSE(tear_down("b", 6, DepartureReason{DepartureKind::LinkLost}));
  EXPECT_TRUE(marks().empty());
  EXPECT_TRUE(drain("x").empty());

  EXPECT_TRUE(tear_down("b", 7, DepartureReason{DepartureKind::LinkLost}));
  EXPECT_EQ(marks(), (std::map<std::string, std::uint8_t, std::less<>>{{"b", 3}, {"c", 3}, {"d", 3}}));
  EXPECT_EQ(drain("x"), (std::vector<Sent>{{8003, "8004 1 b", 9}}));
  EXPECT_FALSE(runtime_->directory->blocking_lock()->links.contains("b"));
  EXPECT_EQ(runtime_->table->blocking_lock()->find("b")->state, LinkSessionState::Retired);
  for (const auto* nick : {"user-of-b", "user-of-c", "user-of-d"}) EXPECT_FALSE(user_known(nick)) << nick;
  EXPECT_TRUE(user_known("user-of-x"));
}

TEST_F(LinkDeparturesTest, ALinkTheNetworkNeverHeardOfGoesQuietly) {
  add_link("b", 20, 7, LinkSessionState::LoggedIn, {server("c", 30, 20)});
  add_link("x", 60, 9, LinkSessionState::Synchronized);
  EXPECT_TRUE(tear_down("b", 7, DepartureReason{DepartureKind::LinkLost}));
  EXPECT_TRUE(marks().empty());
  EXPECT_TRUE(drain("x").empty());
  EXPECT_FALSE(user_known("user-of-c"));
}

TEST_F(LinkDeparturesTest, AQuietCloseMarksOnlyTheServersBehind) {
  add_link("b", 20, 7, LinkSessionState::Synchronized, {server("c", 30, 20), server("d", 40, 20)});
  EXPECT_TRUE(tear_down("b", 7, DepartureReason{DepartureKind::QuietClose}));
  EXPECT_EQ(marks(), (std::map<std::string, std::uint8_t, std::less<>>{{"c", 3}, {"d", 3}}));
}

// The peer asks for its own delink (an 8027 under its own route): its link
// ends, the other links get the 8027 under the peer's route.
TEST_F(LinkDeparturesTest, APeersOwnDelinkEndsItsLink) {
  auto host = make_local_link_host(LocalLinkHostInputs{nullptr, remote_, std::nullopt, nullptr, 100, 2048, kOwnRoute, {}});
  add_link("b", 20, 7, LinkSessionState::Synchronized, {server("c", 30, 20)});
  runtime_->directory->blocking_lock()->links["b"].entry.second_text = "B's console";
  add_link("x", 60, 9, LinkSessionState::Synchronized);
  const auto delink = protocol::Message{8027, protocol::SharedBytes::copy_of(" \t")};
  // A blank text names the actor from the route's entry.
  RemoteDeparture departure{" \t", std::nullopt, "b", delink, 7, 20};
  EXPECT_EQ(scheduler_.block_on(host->handle_remote_departure(departure, runtime_)).value(), 1);
  EXPECT_EQ(marks(), (std::map<std::string, std::uint8_t, std::less<>>{{"b", 4}, {"c", 3}}));
  EXPECT_EQ(drain("x"), (std::vector<Sent>{{8003, "8027 20  \t", 9}}));
  EXPECT_FALSE(runtime_->directory->blocking_lock()->links.contains("b"));
  EXPECT_FALSE(user_known("user-of-b"));
}

// A departure that cannot reach every other link changes nothing: a
// synchronising link cannot hold an 8027 that does not fit its envelope, so
// the directory, the route owners, the session and the users stay, and
// nobody is told or marked.
TEST_F(LinkDeparturesTest, ATeardownThatCannotBePassedOnChangesNothing) {
  add_link("b", 20, 7, LinkSessionState::Synchronized, {server("c", 30, 20)});
  add_link("x", 60, 9, LinkSessionState::Synchronizing);
  runtime_->route_owners->blocking_lock()->owners[20] = 7;
  const auto oversized = protocol::Message{8027, protocol::SharedBytes::copy_of(std::string(4000, 'r'))};
  EXPECT_FALSE(scheduler_
                   .block_on(tear_down_link_topology(
                       runtime_, remote_, LinkDeparture{"b", 7, DepartureReason{DepartureKind::RemoteDelink}, oversized}))
                   .value());
  EXPECT_TRUE(runtime_->directory->blocking_lock()->links.contains("b"));
  EXPECT_TRUE(runtime_->route_owners->blocking_lock()->owned_by(20, 7));
  EXPECT_EQ(runtime_->table->blocking_lock()->find("b")->state, LinkSessionState::Synchronized);
  EXPECT_TRUE(marks().empty());
  EXPECT_TRUE(runtime_->table->blocking_lock()->find("x")->pending_topology.empty());
  EXPECT_TRUE(user_known("user-of-b"));
  EXPECT_TRUE(user_known("user-of-c"));
  // The link's loss, told with this server's own 8004, still takes it out.
  EXPECT_TRUE(tear_down("b", 7, DepartureReason{DepartureKind::LinkLost}));
  EXPECT_FALSE(runtime_->directory->blocking_lock()->links.contains("b"));
  EXPECT_FALSE(user_known("user-of-b"));
}

// A departure behind the peer keeps the link; the other links hear it under
// the departed server's route (an 8027) or the route that told it (an
// 8004), never under this server's own, which a peer would read as this
// server's own delink.
TEST_F(LinkDeparturesTest, ADepartureBehindThePeerIsPassedOnUnderItsOwnRoute) {
  auto host = make_local_link_host(LocalLinkHostInputs{nullptr, remote_, std::nullopt, nullptr, 100, 2048, kOwnRoute, {}});
  add_link("b", 20, 7, LinkSessionState::Synchronized,
           {server("c", 30, 20), server("d", 40, 30), server("e", 50, 20)});
  add_link("x", 60, 9, LinkSessionState::Synchronized);
  // The servers' own entries and figures, as their link recorded them.
  for (std::uint32_t route : {20u, 40u, 50u}) {
    ASSERT_TRUE(remote_->set_link_owner(route, registry::LinkOwner{"s", "s", 7, 0}));
    registry::LinkFiguresUpdate figures;
    figures.figure_a = 3;
    ASSERT_EQ(remote_->apply_route_figures(route, 7, figures, true), 1);
  }
  RemoteDeparture delink{"root", std::nullopt, "b", protocol::Message{8027, protocol::SharedBytes::copy_of("root")}, 7,
                         50};
  EXPECT_EQ(scheduler_.block_on(host->handle_remote_departure(delink, runtime_)).value(), 0);
  EXPECT_EQ(drain("x"), (std::vector<Sent>{{8003, "8027 50 root", 9}}));
  RemoteDeparture quit{std::nullopt, 20, "b", protocol::Message{8004, protocol::SharedBytes::copy_of("c")}, 7, 30};
  EXPECT_EQ(scheduler_.block_on(host->handle_remote_departure(quit, runtime_)).value(), 0);
  EXPECT_EQ(drain("x"), (std::vector<Sent>{{8003, "8004 20 c", 9}}));
  EXPECT_EQ(marks(), (std::map<std::string, std::uint8_t, std::less<>>{{"c", 4}, {"d", 3}, {"e", 4}}));
  EXPECT_TRUE(runtime_->directory->blocking_lock()->links["b"].behind.empty());
  EXPECT_TRUE(user_known("user-of-b"));
  EXPECT_FALSE(user_known("user-of-d"));
  // A departed server leaves no entry or figures behind; the peer keeps its.
  for (std::uint32_t route : {40u, 50u}) {
    EXPECT_FALSE(remote_->lookup_link_owner(route).value()) << route;
    EXPECT_EQ(remote_->lookup_link_figures(route).figures_flag, 2) << route;
  }
  EXPECT_TRUE(remote_->lookup_link_owner(20).value());
  EXPECT_EQ(remote_->lookup_link_figures(20).figure_a, 3);
}

TEST_F(LinkDeparturesTest, TheStatusReportListsEachLinkOnceWithItsFiguresAndTheLostServers) {
  // Nothing yet: empty lists.
  auto empty = scheduler_.block_on(read_link_status(runtime_, remote_)).value();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->links.empty() && empty->behind.empty() && empty->lost_servers.empty());

  add_link("b", 20, 7, LinkSessionState::Synchronized, {server("c", 30, 20), server("d", 40, 30), server("e", 50, 99)});
  add_link("syncing", 60, 8, LinkSessionState::Synchronizing);
  add_link("gone", 70, 9, LinkSessionState::Retired);
  {
    auto table = runtime_->table->blocking_lock();
    table->topology.direct_links.insert("dialling");  // an outbound target
    ASSERT_TRUE(reserve_link_name(*table, "dialling", 11));
    table->reservations["syncing"] = LinkReservation{{}, {}, 12, false, 0, 0};  // has a session: listed once
    table->lost_servers["old.example"] = 3;
  }
  // Figures of b's route from its own link; c's from an older generation
  // mean nothing; d's negative count is refused and leaves only the zeros
  // its route's first report starts from.
  registry::LinkFiguresUpdate figures;
  figures.figure_a = 12;
  figures.figure_b = 340;
  figures.wide_figure = 5'000'000'000;
  figures.figures_flag = false;
  ASSERT_NE(remote_->apply_route_figures(20, 7, figures, false), 2);
  ASSERT_NE(remote_->apply_route_figures(30, 6, figures, false), 2);
  figures.figure_a = -1;
  ASSERT_NE(remote_->apply_route_figures(40, 7, figures, false), 2);
  // e's server reports its figures without the flag: they count all the same.
  registry::LinkFiguresUpdate unflagged;
  unflagged.figure_a = 3;
  unflagged.figure_b = 4;
  unflagged.wide_figure = 5;
  ASSERT_EQ(remote_->apply_route_figures(50, 7, unflagged, false), 1);

  auto report = scheduler_.block_on(read_link_status(runtime_, remote_)).value();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->links.size(), 3u);
  const auto& b = report->links.at("b");
  EXPECT_EQ(b.phase, LinkPhase::Linked);
  EXPECT_EQ(b.figures, (RouteUserFigures{true, 12, 340, 5'000'000'000}));
  EXPECT_EQ(b.port, 8888);
  EXPECT_TRUE(b.elapsed);
  EXPECT_EQ(report->links.at("syncing").phase, LinkPhase::Linking);
  EXPECT_FALSE(report->links.at("syncing").figures.present);
  EXPECT_EQ(report->links.at("dialling"), LinkStatusEntry{});
  ASSERT_EQ(report->behind.size(), 3u);
  EXPECT_EQ(report->behind[0].reached_through, "b");
  EXPECT_FALSE(report->behind[0].figures.present);
  EXPECT_EQ(report->behind[1].reached_through, "c");
  EXPECT_EQ(report->behind[1].figures, (RouteUserFigures{true, 0, 0, 0}));
  EXPECT_EQ(report->behind[2].reached_through, "b");  // an unknown parent: the link itself
  EXPECT_EQ(report->behind[2].unused, -1);
  EXPECT_EQ(report->behind[2].figures, (RouteUserFigures{true, 3, 4, 5}));
  EXPECT_EQ(report->lost_servers, (std::map<std::string, std::uint8_t, std::less<>>{{"old.example", 3}}));
}

TEST_F(LinkDeparturesTest, TheBlockingFormsRunFromAPlainThreadAndSendTheChannelPartsInOrder) {
  add_link("x", 60, 9, LinkSessionState::Synchronized);
  std::optional<LinkStatusReport> report;
  std::thread([&] { report = block_on_link_task(scheduler_, runtime_, remote_); }).join();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->links.at("x").phase, LinkPhase::Linked);

  // The service sends only for a runtime with an identity.
  auto identity = new_link_identity("v", "19", kOwnRoute, new_shared_name("console"), "");
  ASSERT_TRUE(identity);
  runtime_->local_identity = std::move(*identity);
  auto service = std::make_shared<LinkService>(runtime_);
  std::thread([&] { broadcast_channel_to_links(scheduler_, service, {}, "#lobby"); }).join();
  EXPECT_TRUE(drain("x").empty());
  std::thread([&] { broadcast_channel_to_links(scheduler_, service, {"ann", "bob"}, "#lobby"); }).join();
  EXPECT_EQ(drain("x"), (std::vector<Sent>{{8003, "401 1 ann #lobby", 9}, {8003, "401 1 bob #lobby", 9}}));

  // Without a running link runtime each name fails with its own line.
  runtime_->local_identity.reset();
  ::testing::internal::CaptureStderr();
  std::thread([&] { broadcast_channel_to_links(scheduler_, service, {"ann", "bob"}, "#lobby"); }).join();
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error=RuntimeUnavailable\n"
            "OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error=RuntimeUnavailable\n");
}

// A status read from a task on one of the scheduler's workers.
void block_on_a_worker() {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto runtime = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler.clock(), 2048));
  auto on_worker = [](runtime::Scheduler* scheduler, std::shared_ptr<LinkRuntime> runtime) -> runtime::Awaitable<void> {
    (void)block_on_link_task(*scheduler, std::move(runtime), nullptr);
    co_return;
  };
  (void)scheduler.block_on(on_worker(&scheduler, runtime));
}

TEST(LinkStatusDeathTest, BlockingOnARuntimeWorkerAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(block_on_a_worker(), "BRELLIX_BLOCK_ON_WORKER operation=block_on_link_task");
}

}  // namespace
}  // namespace brellix::links
