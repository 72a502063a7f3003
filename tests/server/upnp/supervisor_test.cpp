// The UPnP supervisor and its mapping task on the manual clock, against a
// gateway in memory: following the settings (an unrelated change keeps the
// task, a port change removes before it maps again, switching off removes),
// renewal every 1,200 s, the lines of ports that did not map, the gateway's
// address, and the stop during the wait and during a pass.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "server/upnp/scripted_gateway.h"
#include "testkit/wait.h"
#include "upnp/supervisor.h"
#include "testkit/manual_clock.h"

namespace brellix::upnp {
namespace {

using namespace std::chrono_literals;

SettingsSnapshot snapshot(bool enabled, std::vector<std::uint16_t> ports, std::string name = "brellix.example") {
  auto settings = std::make_shared<settings::OpenNapSettings>();
  settings->upnp_enabled = enabled;
  settings->server_fqdn = std::move(name);
  for (const auto port : ports) settings->endpoints.push_back({*settings::parse_ip_address("0.0.0.0"), port});
  return settings;
}

bool eventually(const std::function<bool()>& condition) { return brellix::testing::wait_until(condition); }


class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    gateway_->offer("http://127.0.0.1:5000/d.xml", "/ctl");
    gateway_->answer = [this](std::string_view action, std::string_view body) -> std::optional<SoapReply> {
      if (action == "GetExternalIPAddress") return soap_external(external_);
      if (action == "AddPortMapping") {
        std::unique_lock lock(gate_mutex_);
        gate_.wait(lock, [this] { return open_; });
        if (body.find("<NewExternalPort>7000<") != std::string_view::npos) return soap_fault(718);
      }
      return soap_ok();
    };
  }

  UpnpTaskContext context() {
    return UpnpTaskContext{&clock_, &scheduler_.blocking_pool(), gateway_, external_record_, nullptr, 1200s};
  }

  void start(SettingsSnapshot first) {
    auto [sender, receiver] = runtime::make_watch(std::move(first));
    settings_.emplace(std::move(sender));
    tasks_.spawn(run_upnp_supervisor(context(), std::move(receiver), shutdown_receiver_));
  }

  std::vector<std::string> posts() {
    std::lock_guard lock(gateway_->mutex);
    std::vector<std::string> out;
    for (const auto& entry : gateway_->log) {
      if (entry.starts_with("post Add") || entry.starts_with("post Delete")) out.push_back(entry.substr(5, 3));
    }
    return out;
  }

  // The supervisor hands a stop or a restart to the mapping task through a
  // watch that only the pass reads, between its exchanges: while the pass is
  // held at the gate nothing shows from outside that the hand-off happened.
  // The supervisor runs on the scheduler's first worker, one thread that
  // runs what is posted to it in order, and a change wakes it through a
  // post there: once a task posted after the change has run, so has the
  // supervisor's wake, which hands the change on before it waits again.
  void let_the_supervisor_take_the_change() {
    ASSERT_TRUE(scheduler_.block_on([]() -> runtime::Awaitable<void> { co_return; }()));
  }

  void close_gate() {
    std::lock_guard lock(gate_mutex_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }

  brellix::testing::ManualClock clock_;
  runtime::Scheduler scheduler_;
  runtime::TaskSet tasks_{scheduler_.executor()};
  std::shared_ptr<ScriptedGateway> gateway_ = std::make_shared<ScriptedGateway>();
  std::shared_ptr<reachability::DetectedExternalAddress> external_record_ =
      std::make_shared<reachability::DetectedExternalAddress>();
  std::string external_ = "198.18.0.1";
  std::optional<runtime::WatchSender<SettingsSnapshot>> settings_;
  runtime::WatchSender<bool> shutdown_sender_ = runtime::make_watch(false).first;
  runtime::WatchReceiver<bool> shutdown_receiver_ = shutdown_sender_.subscribe();
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool open_ = true;
};

TEST_F(SupervisorTest, TheTaskFollowsTheSettingsAndRemovesBeforeItMapsAgain) {
  start(snapshot(true, {6699}));
  ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));

  // An unrelated change keeps the running task.
  settings_->send(snapshot(true, {6699}, "renamed.example"));
  EXPECT_TRUE(brellix::testing::stays_false([&] { return posts().size() != 1; }));
  EXPECT_EQ(posts(), (std::vector<std::string>{"Add"}));

  // Renewal after 1,200 s.
  clock_.advance(1200s);
  ASSERT_TRUE(eventually([&] { return posts().size() == 2; }));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));

  // Another port: the old mapping goes first, then the new one is made.
  settings_->send(snapshot(true, {8888}));
  ASSERT_TRUE(eventually([&] { return posts().size() == 4; }));
  EXPECT_EQ(posts(), (std::vector<std::string>{"Add", "Add", "Del", "Add"}));

  // Switched off: removed, and nothing more is mapped.
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  settings_->send(snapshot(false, {8888}));
  ASSERT_TRUE(eventually([&] { return posts().size() == 5; }));
  clock_.advance(3600s);
  EXPECT_TRUE(brellix::testing::stays_false([&] { return posts().size() != 5; }));
  EXPECT_EQ(posts().back(), "Del");
  EXPECT_EQ(posts().size(), 5u);

  shutdown_sender_.send(true);
  auto joined = scheduler_.block_on(tasks_.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->completed, 1u);
}

TEST_F(SupervisorTest, AStopDuringTheWaitRemovesWithoutAnotherPass) {
  ::testing::internal::CaptureStderr();
  start(snapshot(true, {6699, 7000, 6699}));
  ASSERT_TRUE(eventually([&] { return posts().size() == 2; }));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  shutdown_sender_.send(true);
  ASSERT_TRUE(scheduler_.block_on(tasks_.join()));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(posts(), (std::vector<std::string>{"Add", "Add", "Del", "Del"}));
  // One line for the refused port; none for the mapped one.
  EXPECT_NE(lines.find("BRELLIX_UPNP_DEGRADED port=7000 result=refused_conflict\n"), std::string::npos);
  EXPECT_EQ(lines.find("port=6699"), std::string::npos);
  EXPECT_EQ(gateway_->count("search"), 2u);  // the pass and the removal
}

TEST_F(SupervisorTest, AStopDuringAPassSkipsItsRemainingPorts) {
  close_gate();
  start(snapshot(true, {1, 2, 3, 4}));
  ASSERT_TRUE(eventually([&] { return gateway_->count("post AddPortMapping") == 1; }));
  shutdown_sender_.send(true);
  let_the_supervisor_take_the_change();
  open_gate();
  ASSERT_TRUE(scheduler_.block_on(tasks_.join()));
  EXPECT_EQ(gateway_->count("post AddPortMapping"), 1u);
  EXPECT_EQ(gateway_->count("post DeletePortMapping"), 4u);
}

TEST_F(SupervisorTest, RestartsDuringAPassRemoveTheOldPortsBeforeTheNewAreMapped) {
  close_gate();
  start(snapshot(true, {1, 2}));
  ASSERT_TRUE(eventually([&] { return gateway_->count("post AddPortMapping") == 1; }));
  // A change while the first pass is held.
  settings_->send(snapshot(true, {4}));
  let_the_supervisor_take_the_change();
  open_gate();
  ASSERT_TRUE(eventually([&] { return gateway_->count("post AddPortMapping 4") == 1; }));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  std::vector<std::string> changes;
  {
    std::lock_guard lock(gateway_->mutex);
    for (const auto& entry : gateway_->log) {
      if (entry.starts_with("post Add") || entry.starts_with("post Delete")) changes.push_back(entry.substr(5));
    }
  }
  // The held pass skipped port 2, and its removal (of both ports) came
  // before the new task mapped port 4.
  EXPECT_EQ(changes, (std::vector<std::string>{"AddPortMapping 1", "DeletePortMapping 1", "DeletePortMapping 2",
                                               "AddPortMapping 4"}));
  shutdown_sender_.send(true);
  ASSERT_TRUE(scheduler_.block_on(tasks_.join()));
}

TEST_F(SupervisorTest, TheGatewaysPublicAddressIsOfferedToTheRecord) {
  // The service could not tell the address: the gateway's becomes it.
  (void)external_record_->mark_lookup_failed();
  ::testing::internal::CaptureStderr();
  start(snapshot(true, {6699}));
  ASSERT_TRUE(eventually([&] { return external_record_->address() != 0; }));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(1200s);
  ASSERT_TRUE(eventually([&] { return gateway_->count("post GetExternalIPAddress") == 2; }));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  shutdown_sender_.send(true);
  ASSERT_TRUE(scheduler_.block_on(tasks_.join()));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reachability::format_ipv4(external_record_->address()), "198.18.0.1");
  EXPECT_EQ(external_record_->snapshot().source, reachability::AddressSource::Gateway);
  // Adopted once: the second pass with the same address changes nothing.
  std::size_t count = 0;
  for (std::size_t at = lines.find("source=upnp"); at != std::string::npos; at = lines.find("source=upnp", at + 1)) ++count;
  EXPECT_EQ(count, 1u);
}

TEST_F(SupervisorTest, NoPortsMeansNoTrafficAndAClosedSettingsWatchEndsIt) {
  start(snapshot(true, {}));
  EXPECT_TRUE(brellix::testing::stays_false([&] { return gateway_->count("") != 0; }));
  settings_.reset();
  ASSERT_TRUE(scheduler_.block_on(tasks_.join()));
  EXPECT_EQ(gateway_->count(""), 0u);
}

}  // namespace
}  // namespace brellix::upnp
