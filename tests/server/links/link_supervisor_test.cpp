// The cleanup coordinator of a running supervisor: requests of link tasks
// that ended half-way apply in arrival order, each only to its own
// generation; an active link's request tears the link down.
#include <gtest/gtest.h>

#include <thread>

#include "links/link_side.h"
#include "links/supervision/link_status.h"
#include "server/links/link_table_fixture.h"
#include "server/links/supervisor_fixture.h"
#include "testkit/wait.h"

namespace brellix::links {
namespace {

class CleanupCoordinatorTest : public testing::SupervisorTest {
 protected:
  // Polls `done` under the table lock for up to two seconds.
  bool eventually(const std::function<bool(LinkTable&, ServerDirectory&)>& done) {
    return brellix::testing::wait_until(
        [&] {
          auto directory = supervisor_->runtime()->directory->blocking_lock();
          auto table = supervisor_->runtime()->table->blocking_lock();
          return done(*table, *directory);
        },
        std::chrono::seconds(2), std::chrono::milliseconds(10));
  }
};

// A dial nobody answers is kept as the server's last end: unreachable.
TEST_F(CleanupCoordinatorTest, AFailedDialIsKeptAsTheServersLastEnd) {
  EXPECT_TRUE(eventually([](LinkTable& table, ServerDirectory&) {
    auto kind = table.failure_kinds.find("beta.test");
    return kind != table.failure_kinds.end() && kind->second == 0;
  }));
  auto report = scheduler_.block_on(read_link_status(supervisor_->runtime(), remote_));
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->end_reasons.at("beta.test"), 0);
}

TEST_F(CleanupCoordinatorTest, RequestsApplyInOrderEachToItsOwnGeneration) {
  auto runtime = supervisor_->runtime();
  {
    auto table = runtime->table->blocking_lock();
    table->topology.direct_links.insert("gamma.test");
    ASSERT_TRUE(reserve_link_name(*table, "gamma.test", 50));
    // An active link of another server.
    ASSERT_TRUE(register_link_session(*table, "delta.test", 60));
    table->find("delta.test")->set_state(LinkSessionState::Synchronized, false);
    table->topology.direct_links.insert("delta.test");
    table->topology.routes[70] = "delta.test";
    table->topology.link_routes["delta.test"] = 70;
  }
  TopologyEntry delta;
  delta.hostname = "delta.test";
  delta.route_id = 70;
  runtime->directory->blocking_lock()->links["delta.test"] = DirectoryLink{delta, {}, 60, "delta.test"};

  spawn_link_cleanup_task(runtime, scheduler_.executor());
  // An older attempt's request changes nothing; the attempt's own takes
  // its reservation.
  ASSERT_TRUE(runtime->cleanup_sender.send(LinkCleanupRequest{"gamma.test", 49, false}));
  ASSERT_TRUE(runtime->cleanup_sender.send(LinkCleanupRequest{"delta.test", 59, true}));
  ASSERT_TRUE(runtime->cleanup_sender.send(LinkCleanupRequest{"gamma.test", 50, false}));
  EXPECT_TRUE(eventually([](LinkTable& table, ServerDirectory&) { return !table.reservations.contains("gamma.test"); }));
  {
    auto directory = runtime->directory->blocking_lock();
    auto table = runtime->table->blocking_lock();
    EXPECT_TRUE(directory->links.contains("delta.test"));
    EXPECT_EQ(table->find("delta.test")->state, LinkSessionState::Synchronized);
  }
  // The active link's own request tears it down.
  ASSERT_TRUE(runtime->cleanup_sender.send(LinkCleanupRequest{"delta.test", 60, true}));
  EXPECT_TRUE(eventually([](LinkTable& table, ServerDirectory& directory) {
    return !directory.links.contains("delta.test") && table.find("delta.test")->state == LinkSessionState::Retired;
  }));
}

// The command side is built over the link runtime before supervision
// starts: what it holds answers as the degraded runtime until then, and
// reaches the links that supervision runs afterwards.
class PreparedRuntimeTest : public testing::LinkStoreTest {
 protected:
  LinkSupervisionInputs inputs() {
    LinkSupervisionInputs in;
    in.database = database_;
    in.repository = repo_;
    in.clock = &scheduler_.clock();
    in.pool = &scheduler_.blocking_pool();
    in.server_name = "alpha.test";
    in.ports = {8888};
    in.console_name = "op";
    in.remote_users = remote_;
    in.random = [] { return std::uint16_t{41}; };
    return in;
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<registry::RemoteUserTable> remote_ = registry::RemoteUserTable::create();
};

TEST_F(PreparedRuntimeTest, SupervisionStartsOnTheRuntimeTheCommandSideHolds) {
  auto runtime = make_link_runtime(inputs());
  EXPECT_EQ(runtime->own_route, link_handle_of(41));
  auto relays = std::make_shared<LinkSide>(LinkSideParts{runtime, remote_});
  EXPECT_FALSE(LinkSupervisor::running(*runtime));
  // Before supervision the link side is not running, as in the degraded runtime.
  auto early = scheduler_.block_on(relays->broadcast_privileged_text(610, "op", "alice", false));
  ASSERT_TRUE(early && !*early);
  EXPECT_EQ(early->error(), features::LinkBroadcastError::RuntimeUnavailable);

  auto started = inputs();
  started.runtime = runtime;
  auto supervisor = LinkSupervisor::start(std::move(started), scheduler_.executor());
  EXPECT_EQ(supervisor->runtime(), runtime);
  auto running = LinkSupervisor::running(*runtime);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->runtime(), runtime);
  auto queue = testing_support::add_synchronized_link(*runtime->table->blocking_lock(), "beta.test", 12, 5);
  auto sent = scheduler_.block_on(relays->broadcast_privileged_text(610, "op", "alice", false));
  ASSERT_TRUE(sent && *sent);
  auto frames = testing_support::drain_queue(queue);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].payload.find("op alice"), std::string::npos) << frames[0].payload;
  EXPECT_TRUE(scheduler_.block_on(supervisor->stop(std::chrono::seconds(5))).value());
}

}  // namespace
}  // namespace brellix::links
