// The auxiliary-port supervisor over real loopback ports: the groups follow
// the saved settings and the link settings (an unrelated save restarts
// nothing, a changed port restarts its group only), the configuration
// builders, the already-served meta port line, and the stop.
#include "auxiliary_ports/supervisor.h"

#include <gtest/gtest.h>

#include <thread>

#include "auxiliary_ports/server_report.h"
#include "registry/session_registry.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "server/auxiliary_ports/loopback.h"
#include "testkit/loopback_port.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::auxiliary_ports {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using brellix::testing::free_loopback_port;

SettingsSnapshot snapshot(bool report_on, std::uint16_t report_port, std::string name = "alpha",
                          std::uint16_t listener_port = 8888) {
  auto settings = std::make_shared<settings::OpenNapSettings>();
  settings->server_fqdn = std::move(name);
  settings->extended_report_enabled = report_on;
  settings->extended_report_port = report_port;
  settings->extended_report_hide_small_or_hub = false;
  settings->endpoints.push_back({settings::IpAddress::v4(127, 0, 0, 1), listener_port});
  return settings;
}

// Whether the port answers a new connection with `expected_start`, tried
// again until a bound: a group restarted on new settings may first refuse,
// or accept before its answer is ready, on a loaded machine.
bool serves(std::uint16_t port, std::string_view expected_start) {
  return brellix::testing::wait_until(
      [&] {
        Client client(port);
        return client.connected() && client.read(expected_start.size(), 2s).starts_with(expected_start);
      },
      10s, 10ms);
}

bool refuses(std::uint16_t port) {
  return brellix::testing::wait_until([port] { return !Client(port).connected(); }, 2s, 10ms);
}

TEST(AuxiliaryConfigTest, TheBuildersFollowTheirSwitchesAndSplitTheMetaPorts) {
  auto settings = *snapshot(false, 1228);
  EXPECT_FALSE(build_extended_report_config(settings));
  settings.extended_report_enabled = true;
  settings::IpAddress any6;
  any6.family = settings::IpFamily::V6;
  auto report = build_extended_report_config(settings);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->listen.size(), 1u);
  EXPECT_EQ(report->announced_port, 8888);
  // The local row's name: the display name unless true figures are asked for.
  struct NameCase {
    std::string display_name;
    bool true_stats;
    std::string announced;
  };
  const NameCase name_cases[] = {
      {"", false, settings.server_fqdn},
      {"Nap_Lounge", false, "Nap_Lounge"},
      {"Nap_Lounge", true, settings.server_fqdn},
  };
  for (const auto& c : name_cases) {
    auto named = settings;
    named.display_name = c.display_name;
    named.extended_report_true_stats = c.true_stats;
    auto built = build_extended_report_config(named);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->announced_name, c.announced) << c.display_name << " " << c.true_stats;
  }
  settings.endpoints.push_back({any6, 9999});
  report = build_extended_report_config(settings);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->listen.size(), 2u);
  EXPECT_EQ(report->listen[1].address.family, settings::IpFamily::V6);

  settings::LinkSettings links;
  links.meta_ports = {8875, 8888};
  EXPECT_FALSE(build_meta_port_config(settings, links));  // redirection off
  links.redirect_enabled = true;
  auto meta = build_meta_port_config(settings, links);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ports_to_serve, (std::vector<std::uint16_t>{8875}));
  EXPECT_EQ(meta->already_served, (std::vector<std::uint16_t>{8888}));
  EXPECT_EQ(meta->bind_hosts.size(), 2u);
  links.meta_ports = {8888};
  EXPECT_FALSE(build_meta_port_config(settings, links));  // nothing left to serve
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorContext context() {
    SupervisorContext context;
    context.executor = scheduler_.executor();
    context.clock = &clock_;
    // Nobody online and a session limit of 20; no share totals, no links.
    context.report = std::make_shared<const ServerReport>(ServerReportInputs{
        registry::SessionRegistry::create(),
        [] {
          auto settings = std::make_shared<settings::OpenNapSettings>();
          settings->max_sessions = 20;
          return std::shared_ptr<const settings::OpenNapSettings>(std::move(settings));
        },
        {}, nullptr, {}});
    context.redirect.candidates = []() -> runtime::Awaitable<std::vector<RedirectCandidate>> {
      co_return std::vector<RedirectCandidate>{};
    };
    context.redirect.own_load = [] { return std::pair<std::int64_t, std::int64_t>{0, 10}; };
    context.redirect.resolve = [](std::string) -> runtime::Awaitable<std::vector<settings::IpAddress>> {
      co_return std::vector<settings::IpAddress>{settings::IpAddress::v4(192, 0, 2, 1)};
    };
    return context;
  }

  void start(SettingsSnapshot first, settings::LinkSettings links = {}) {
    settings_.emplace(runtime::make_watch(std::move(first)).first);
    links_.emplace(runtime::make_watch(std::move(links)).first);
    tasks_.spawn(run_auxiliary_port_supervisor(context(), shutdown_.subscribe(), settings_->subscribe(),
                                               links_->subscribe()));
  }

  brellix::testing::ManualClock clock_;
  runtime::Scheduler scheduler_;
  runtime::TaskSet tasks_{scheduler_.executor()};
  runtime::WatchSender<bool> shutdown_ = runtime::make_watch(false).first;
  std::optional<runtime::WatchSender<SettingsSnapshot>> settings_;
  std::optional<runtime::WatchSender<settings::LinkSettings>> links_;
};

TEST_F(SupervisorTest, GroupsFollowTheSettingsAndStopWithTheService) {
  const std::uint16_t first = free_loopback_port();
  const std::uint16_t second = free_loopback_port();
  const std::uint16_t meta = free_loopback_port();
  start(snapshot(true, first));
  ASSERT_TRUE(serves(first, "1 0 20 0 0\r\nalpha "));

  // An unrelated save keeps the listener: a connection lingering on it is
  // not cut.
  Client lingering(first);
  ASSERT_FALSE(lingering.read(8).empty());
  settings_->send(snapshot(true, first));
  EXPECT_FALSE(lingering.closed_within(300ms));

  // A new port: the group is restarted on it.
  settings_->send(snapshot(true, second, "beta"));
  EXPECT_TRUE(lingering.closed_within(5s));
  EXPECT_TRUE(serves(second, "1 0 20 0 0\r\nbeta "));
  EXPECT_TRUE(refuses(first));

  // The meta ports follow the link settings; the served port is logged.
  ::testing::internal::CaptureStderr();
  settings::LinkSettings links;
  links.redirect_enabled = true;
  links.meta_ports = {meta, 8888};
  links_->send(links);
  EXPECT_TRUE(serves(meta, "192.0.2.1:8888\r"));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_META_PORT_DEGRADED error_id=port-already-served port=8888"), std::string::npos)
      << lines;
  EXPECT_TRUE(serves(second, "1 0 20 0 0\r\nbeta "));

  shutdown_.send(true);
  ASSERT_TRUE(scheduler_.block_on(tasks_.join()));
  EXPECT_TRUE(refuses(second));
  EXPECT_TRUE(refuses(meta));
}

TEST_F(SupervisorTest, AShutdownSetBeforeTheFirstPassStartsNothing) {
  const std::uint16_t port = free_loopback_port();
  shutdown_.send(true);
  start(snapshot(true, port));
  ASSERT_TRUE(scheduler_.block_on(tasks_.join()));
  EXPECT_TRUE(refuses(port));
}

TEST(ListenerGroupTest, AListenerThatIgnoresItsStopIsAbortedAfterTheLimit) {
  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler;
  ListenerGroup group;
  auto stuck = std::make_unique<runtime::TaskSet>(scheduler.executor());
  auto never = runtime::make_watch(false);
  stuck->spawn([](runtime::WatchReceiver<bool> forever) -> runtime::Awaitable<void> {
    (void)co_await forever.changed();
  }(never.second));
  group.listeners.push_back(std::move(stuck));
  runtime::TaskSet stopping(scheduler.executor());
  stopping.spawn(stop_listener_group(std::move(group), clock, 5s));
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  EXPECT_FALSE(stopping.try_join_next().has_value());  // still waiting on its limit
  clock.advance(5s);
  auto joined = scheduler.block_on(stopping.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->completed, 1u);
}

}  // namespace
}  // namespace brellix::auxiliary_ports
