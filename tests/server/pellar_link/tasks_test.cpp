// The link's two loops on the manual clock: the first update 30 s after the
// start, the update wake-up, the registration poller that makes no request
// until it is woken, and the end at the stop signal.
#include <gtest/gtest.h>

#include <thread>

#include "pellar_link/registration.h"
#include "pellar_link/tasks.h"
#include "runtime/shutdown.h"
#include "server/pellar_link/link_fixture.h"
#include "testkit/wait.h"
#include "testkit/manual_clock.h"

namespace brellix::pellar_link {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

class TasksTest : public LinkFixture {
 protected:
  // Polls until `count` requests reached `path`.
  bool requests_reach(std::string_view path, std::size_t count) {
    return ::brellix::testing::wait_until([&] { return service_.requests_to(path).size() >= count; });
  }

  brellix::testing::ManualClock clock_;  // outlives the scheduler
  runtime::Scheduler scheduler_;
  runtime::ShutdownSignal stop_;
};

TEST_F(TasksTest, TheLoopsRunOnTheirScheduleAndEndAtTheStop) {
  link_with({"a.example.net"});
  serve_ip();
  service_.script("GET", "/nic/update", FakeReply{200, "good", {}, {}, false});
  runtime::TaskSet tasks(scheduler_.executor());
  start_link_tasks(link_, tasks, LinkTaskContext{&clock_, &scheduler_.blocking_pool(), stop_.subscribe()}, 30s);

  // Two waits: the update loop's first delay (on the clock) and the idle
  // poller (on its wake-up only); neither asks anything before its time.
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(29s);
  EXPECT_TRUE(::brellix::testing::stays_false([&] { return !service_.requests().empty(); }));
  clock_.advance(1s);
  ASSERT_TRUE(requests_reach("/nic/update", 1));

  // Woken: a new run at once (the update is not due again: no request).
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  link_->update_wakeup().notify();
  ASSERT_TRUE(requests_reach("/api/ip", 2));
  EXPECT_EQ(service_.requests_to("/nic/update").size(), 1u);

  // 300 s later the next run.
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(300s);
  ASSERT_TRUE(requests_reach("/api/ip", 3));

  // The registration poller asks nothing until a start wakes it.
  EXPECT_TRUE(service_.requests_to("/api/v1/registrations/reg-1").empty());
  service_.script("POST", "/api/v1/registrations",
                  FakeReply{202, R"({"registration_id":"reg-1","poll_token":"t","expires_at":"x","poll_interval":20})",
                            {}, {}, false});
  service_.script("GET", "/api/v1/registrations/reg-1", FakeReply{200, R"({"status":"pending"})", {}, {}, false});
  ASSERT_TRUE(start_device_registration(*link_, "op@example.net", "en", kNow));
  ASSERT_TRUE(requests_reach("/api/v1/registrations/reg-1", 1));
  // The poller's 20 s wait beside the update loop's.
  ASSERT_TRUE(clock_.wait_for_timers(2, 5s));
  clock_.advance(20s);
  ASSERT_TRUE(requests_reach("/api/v1/registrations/reg-1", 2));

  stop_.raise();
  auto joined = scheduler_.block_on(tasks.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->completed, 2u);
}

TEST_F(TasksTest, ALoopStoppedBeforeItsFirstRunSendsNothing) {
  link_with({"a.example.net"});
  runtime::TaskSet tasks(scheduler_.executor());
  start_link_tasks(link_, tasks, LinkTaskContext{&clock_, &scheduler_.blocking_pool(), stop_.subscribe()}, 30s);
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  stop_.raise();
  auto joined = scheduler_.block_on(tasks.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->completed, 2u);
  EXPECT_TRUE(service_.requests_to("/api/ip").empty());
}

}  // namespace
}  // namespace brellix::pellar_link
