// The two auxiliary listeners over real TCP on loopback, on the manual
// clock: the report read whole and the connection closed 2 s later, the
// connection beyond the limit closed at once, a reader that never reads cut
// off at the write limit, a busy port, and the meta port's reply and choice.
#include "auxiliary_ports/listeners.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "auxiliary_ports/server_report.h"
#include "observability/version.h"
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

// The linked servers' records the report shows, as the test sets them.
struct LinkedRecords {
  std::mutex mutex;
  std::vector<ReportRecord> records;  // guarded by mutex
};

runtime::Awaitable<std::vector<ReportRecord>> read_linked(std::shared_ptr<LinkedRecords> linked) {
  std::lock_guard lock(linked->mutex);
  co_return linked->records;
}

settings::SocketEndpoint loopback(std::uint16_t port) { return {settings::IpAddress::v4(127, 0, 0, 1), port}; }

class ListenersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_sender_.send(true);
    ASSERT_TRUE(scheduler_.block_on(tasks_.join()));
  }

  ReportListenerInputs report_inputs(std::uint16_t port) {
    ReportListenerInputs inputs;
    inputs.address = loopback(port);
    inputs.source = report_;
    inputs.announced_name = "alpha";
    inputs.announced_port = 8888;
    inputs.hide_small_or_hub = false;
    inputs.clock = &clock_;
    return inputs;
  }

  // Drives the clock until the probe's connection has no timer left.
  void settle_probe() {
    ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
    for (int quiet = 0, i = 0; quiet < 3 && i < 200; ++i) {
      clock_.advance(2s);
      // Real time on purpose: a quiet period (30 ms, three in a row) in which
      // a woken task could still arm a timer again; none is to remain.
      std::this_thread::sleep_for(30ms);
      quiet = clock_.pending_timers() == 0 ? quiet + 1 : 0;
    }
    ASSERT_EQ(clock_.pending_timers(), 0u);
  }

  // Waits until the listener accepts on `port`.
  static bool listening(std::uint16_t port) {
    return brellix::testing::wait_until([port] { return Client(port).connected(); }, 2s, 10ms);
  }

  brellix::testing::ManualClock clock_;
  runtime::Scheduler scheduler_;
  runtime::TaskSet tasks_{scheduler_.executor()};
  runtime::WatchSender<bool> stop_sender_ = runtime::make_watch(false).first;
  std::shared_ptr<LinkedRecords> linked_ = std::make_shared<LinkedRecords>();
  // Nobody online; a session limit of 100; no share totals (0 files).
  std::shared_ptr<const ServerReport> report_ = std::make_shared<const ServerReport>(ServerReportInputs{
      registry::SessionRegistry::create(),
      [] {
        auto settings = std::make_shared<settings::OpenNapSettings>();
        settings->max_sessions = 100;
        return std::shared_ptr<const settings::OpenNapSettings>(std::move(settings));
      },
      {}, nullptr, [linked = linked_] { return read_linked(linked); }});
};

TEST_F(ListenersTest, TheReportIsSentWholeAndTheConnectionClosesTwoSecondsLater) {
  const std::uint16_t port = free_loopback_port();
  tasks_.spawn(run_extended_report_listener(report_inputs(port), stop_sender_.subscribe()));
  ASSERT_TRUE(listening(port));
  settle_probe();

  Client client(port);
  const std::string expected = "1 0 100 0 0\r\nalpha 8888 0 100 0 0 " + std::string(observability::kProductName) + " " +
                               std::string(observability::kProgramVersion) + "\r\n";
  EXPECT_EQ(client.read(expected.size()), expected);
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  // Real time on purpose: with the two reads below, the quiet period of the
  // check that nothing closes the connection before its time (50 ms more).
  std::this_thread::sleep_for(50ms);
  // Kept open while the client could still read...
  EXPECT_FALSE(client.closed_within(100ms));
  clock_.advance(1900ms);
  EXPECT_FALSE(client.closed_within(100ms));
  // ...and closed 2 s after the last byte.
  clock_.advance(100ms);
  EXPECT_TRUE(client.closed_within(2s));
}

TEST_F(ListenersTest, AConnectionBeyondTheLimitIsClosedAtOnce) {
  const std::uint16_t port = free_loopback_port();
  auto inputs = report_inputs(port);
  tasks_.spawn(run_extended_report_listener(inputs, stop_sender_.subscribe()));
  ASSERT_TRUE(listening(port));
  settle_probe();  // the probe's place is given back
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < inputs.limits.max_connections; ++i) {
    held.push_back(std::make_unique<Client>(port));
    EXPECT_FALSE(held.back()->read(10).empty()) << i;
  }
  Client refused(port);
  EXPECT_EQ(refused.read(10, 2s), "");
  EXPECT_TRUE(refused.closed_within(1s));
  // A place is free again once a held connection ends.
  clock_.advance(2s);
  for (auto& client : held) EXPECT_TRUE(client->closed_within(2s));
  Client later(port);
  EXPECT_FALSE(later.read(10).empty());
}

TEST_F(ListenersTest, AReaderThatNeverReadsIsCutOffAtTheWriteLimit) {
  const std::uint16_t port = free_loopback_port();
  tasks_.spawn(run_extended_report_listener(report_inputs(port), stop_sender_.subscribe()));
  ASSERT_TRUE(listening(port));
  settle_probe();

  const std::size_t size = 64 * 1024 * 1024;
  {
    std::lock_guard lock(linked_->mutex);
    linked_->records = {ReportRecord{"big", std::string(size, 'x'), 0, 100, 0, 0, 8888, false}};
  }
  Client slow(port, 4096);
  ASSERT_TRUE(slow.connected());
  // The write waits on the full socket; its limit is on the manual clock.
  // Rendering 64 MiB takes a while under the thread sanitizer.
  ASSERT_TRUE(clock_.wait_for_timers(1, 120s));
  // Real time on purpose: the writer is to be blocked on the full socket when
  // its limit passes, which nothing shows from outside; 100 ms fills the
  // 4 KiB window many times over.
  std::this_thread::sleep_for(100ms);
  clock_.advance(10s);
  const std::string got = slow.read(size + 64, 10s);
  EXPECT_LT(got.size(), size);
  EXPECT_TRUE(slow.closed_within(2s));
}

TEST_F(ListenersTest, ABusyPortWritesTheBindLineAndEnds) {
  const std::uint16_t port = free_loopback_port();
  tasks_.spawn(run_extended_report_listener(report_inputs(port), stop_sender_.subscribe()));
  ASSERT_TRUE(listening(port));
  settle_probe();  // the probe's own report and its lines are done
  ::testing::internal::CaptureStderr();
  auto second = run_extended_report_listener(report_inputs(port), stop_sender_.subscribe());
  ASSERT_TRUE(scheduler_.block_on(std::move(second)));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lines.starts_with("BRELLIX_EXTENDED_REPORT_DEGRADED bind address=127.0.0.1:" + std::to_string(port) +
                                " error="))
      << lines;
}

TEST(RedirectChoiceTest, TheMostHeadroomWinsOnlyWhenStrictlyAboveOurs) {
  auto candidate = [](std::int64_t load, std::int64_t capacity) {
    RedirectCandidate c;
    c.host = "peer";
    c.load = load;
    c.capacity = capacity;
    return c;
  };
  RedirectCandidate ineligible = candidate(0, 1000);
  ineligible.eligible[2] = false;
  RedirectCandidate excluded = candidate(0, 1000);
  excluded.excluded = true;
  struct Case {
    std::vector<RedirectCandidate> candidates;
    std::int64_t own_load;
    std::int64_t own_capacity;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {{}, 10, 100, std::nullopt},
      {{candidate(10, 100)}, 10, 100, std::nullopt},            // the same headroom stays here
      {{candidate(10, 100), candidate(0, 100), candidate(0, 100)}, 10, 100, 1},  // ties keep the earlier
      {{ineligible, excluded}, 10, 100, std::nullopt},
      {{candidate(0, 5)}, 200, 100, 0},                        // our headroom counts as 0
      {{candidate(5, 5)}, 200, 100, std::nullopt},             // none has room
      {{candidate(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())}, 0, 10, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_redirect_candidate(c.candidates, c.own_load, c.own_capacity), c.chosen);
  }
}

TEST_F(ListenersTest, TheMetaPortRepliesWithTheChosenServersIpv4Address) {
  const std::uint16_t port = free_loopback_port();
  MetaListenerInputs inputs;
  inputs.address = loopback(port);
  inputs.advertised_host = "own.example";
  inputs.advertised_port = 8888;
  inputs.clock = &clock_;
  auto candidates = std::make_shared<std::vector<RedirectCandidate>>();
  inputs.services.candidates = [candidates]() -> runtime::Awaitable<std::vector<RedirectCandidate>> {
    co_return *candidates;
  };
  inputs.services.own_load = [] { return std::pair<std::int64_t, std::int64_t>{10, 100}; };
  inputs.services.resolve = [](std::string host) -> runtime::Awaitable<std::vector<settings::IpAddress>> {
    settings::IpAddress v6;
    v6.family = settings::IpFamily::V6;
    v6.bytes[15] = 1;
    std::vector<settings::IpAddress> out;
    if (host == "own.example") out = {v6, settings::IpAddress::v4(192, 0, 2, 7)};
    if (host == "roomy.example") out = {settings::IpAddress::v4(198, 51, 100, 9)};
    if (host == "v6only.example") out = {v6};
    co_return out;
  };
  tasks_.spawn(run_meta_port_listener(inputs, stop_sender_.subscribe()));
  ASSERT_TRUE(listening(port));

  struct Case {
    std::string host;
    std::string reply;
  };
  const Case cases[] = {
      {"", "192.0.2.7:8888\r"},                  // no linked server: our first IPv4 address
      {"roomy.example", "198.51.100.9:7777\r"},  // a roomier linked server
      {"v6only.example", "192.0.2.7:8888\r"},    // its host has no IPv4 address: here
  };
  for (const auto& c : cases) {
    candidates->clear();
    if (!c.host.empty()) {
      RedirectCandidate roomy;
      roomy.host = c.host;
      roomy.capacity = 1000;
      roomy.port = 7777;
      candidates->push_back(roomy);
    }
    Client client(port);
    EXPECT_EQ(client.read(64, 2s), c.reply);
    EXPECT_TRUE(client.closed_within(2s));
  }
  inputs.advertised_host = "unknown.example";
  auto fallback = build_meta_reply(inputs);
  EXPECT_EQ(scheduler_.block_on(std::move(fallback)).value_or(""), "127.0.0.1:8888\r");
}

}  // namespace
}  // namespace brellix::auxiliary_ports
