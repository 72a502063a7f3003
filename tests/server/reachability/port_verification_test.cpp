// The port verification within the shared window (its limits and the stop
// after a rate limit) against the fake service, the gateway-reported
// address, and the external-address task's lines and event on the manual
// clock.
#include <gtest/gtest.h>

#include <thread>

#include "reachability/external_address_task.h"
#include "reachability/port_verification.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "server/reachability/reachability_fixtures.h"
#include "testkit/fake_pellar_service.h"
#include "testkit/manual_clock.h"
#include "testkit/service_origins.h"
#include "testkit/wait.h"

namespace brellix::reachability {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

std::uint32_t v4(std::string_view text) { return *parse_ipv4(text); }

std::vector<std::string> words(const std::vector<PortVerification>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(std::to_string(r.port) + ":" + std::string(port_check_word(r.outcome)));
  return out;
}

class PortVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brellix::testing::use_service_origins(service_.root(), service_.ipv6_root());
    handle_ = new_pellar_link_handle(std::make_shared<HttpsTransport>(5s, service_.ca_file().string()));
  }
  void answer_open() {
    service_.script("POST", "/api/port-check",
                    FakeReply{200, R"({"result":"open","ip":"198.51.99.1","port":0})", {}, {}, false});
  }

  testing::TempDir dir_;
  testing::FakePellarService service_{dir_.path()};
  PellarLinkHandle handle_;
  DetectedExternalAddress record_;
};

TEST_F(PortVerificationTest, RepeatsAndZeroAreDroppedAndAtMostFiveAreChecked) {
  service_.script("POST", "/api/port-check", FakeReply{200, R"({"result":"closed","port":8888})", {}, {}, false});
  EXPECT_EQ(words(verify_ports(handle_, record_, {8888, 0, 8888, 9999})),
            (std::vector<std::string>{"8888:closed", "9999:probe_failed"}));  // the reply names port 8888 only
  service_.clear_log();
  const auto seven = verify_ports(handle_, record_, {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(service_.requests().size(), 5u);
  EXPECT_EQ(words(seven)[5], "6:not_checked");
  EXPECT_EQ(words(seven)[6], "7:not_checked");
  // Ten checks in all so far: the window refuses the eleventh and the rest.
  EXPECT_EQ(words(verify_ports(handle_, record_, {10, 11, 12, 13})),
            (std::vector<std::string>{"10:probe_failed", "11:probe_failed", "12:probe_failed", "13:rate_limited"}));
  EXPECT_EQ(words(verify_ports(handle_, record_, {20, 21})),
            (std::vector<std::string>{"20:rate_limited", "21:not_checked"}));
}

TEST_F(PortVerificationTest, TheServicesRateLimitClosesTheWindow) {
  service_.script("POST", "/api/port-check",
                  std::vector<FakeReply>{FakeReply{429, "", {}, {}, false},
                                         FakeReply{200, R"({"result":"open","port":2})", {}, {}, false}});
  EXPECT_EQ(words(verify_ports(handle_, record_, {1, 2, 3})),
            (std::vector<std::string>{"1:rate_limited", "2:not_checked", "3:not_checked"}));
  EXPECT_EQ(words(verify_ports(handle_, record_, {2})), (std::vector<std::string>{"2:rate_limited"}));
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST(GatewayAddress, OnlyAPublicReportMayBecomeTheDetectedAddress) {
  DetectedExternalAddress record;
  // Not public: ignored entirely.
  for (auto text : {"100.127.255.255", "192.168.0.1", "0.0.0.0", "224.0.0.1"}) {
    EXPECT_FALSE(record_gateway_external_address(record, v4(text)).changed);
    EXPECT_EQ(record.snapshot().upnp_address, 0u) << text;
  }
  // The service told the address: the report is kept, not adopted.
  record.adopt_service_address(v4("198.51.99.1"), "ip-lookup");
  EXPECT_FALSE(record_gateway_external_address(record, v4("100.128.0.1")).changed);
  EXPECT_EQ(record.snapshot().upnp_address, v4("100.128.0.1"));
  EXPECT_EQ(record.address(), v4("198.51.99.1"));
  // The service could not: the same address switches to the gateway source.
  (void)record.mark_lookup_failed();
  std::string lines = captured_stderr([&] {
    EXPECT_TRUE(record_gateway_external_address(record, v4("198.51.99.1")).changed);
    EXPECT_FALSE(record_gateway_external_address(record, v4("198.51.99.1")).changed);
    EXPECT_TRUE(record_gateway_external_address(record, v4("100.128.0.1")).changed);
  });
  EXPECT_EQ(lines,
            "BRELLIX_EXTERNAL_ADDRESS_DETECTED address=198.51.99.1 source=upnp\n"
            "BRELLIX_EXTERNAL_ADDRESS_DETECTED address=100.128.0.1 source=upnp\n");
  EXPECT_EQ(record.snapshot().source, AddressSource::Gateway);
}

TEST(GatewayAddress, AnAdoptionIsRecordedAsAnOperationEvent) {
  brellix::testing::TempDir temp;
  observability::OperationLogConfig config;
  config.logs_dir = temp.path() / "logs";
  config.run_dir = temp.path() / "run";
  auto log = observability::OperationLog::start(config);
  ASSERT_TRUE(log);
  auto subscriber = (*log)->feed().subscribe();
  EXPECT_EQ(captured_stderr([&] { record_gateway_address_event(*log, v4("100.128.0.1")); }), "");
  auto item = subscriber.try_take();
  ASSERT_TRUE(item && std::holds_alternative<observability::OperationFeedItem>(*item));
  const std::string json = *std::get<observability::OperationFeedItem>(*item).json;
  EXPECT_NE(json.find(R"("messageKey":"local2global.external_address_upnp")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("level":"warning")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("category":"local2global")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("address":"100.128.0.1")"), std::string::npos) << json;
  // A closed log cannot queue it: the line says so.
  (*log)->shutdown(std::chrono::seconds(5));
  EXPECT_EQ(captured_stderr([&] { record_gateway_address_event(*log, v4("100.128.0.1")); }),
            "BRELLIX_OPERATION_LOG_DEGRADED event=local2global.external_address_upnp\n");
  // Without a recorder nothing is recorded or written.
  EXPECT_EQ(captured_stderr([] { record_gateway_address_event(nullptr, 1); }), "");
}

TEST_F(PortVerificationTest, TheExternalAddressTaskDetectsThenChecksTheName) {
  SettingsDatabase settings;
  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler;
  runtime::TaskSet tasks(scheduler.executor());
  auto [stop_sender, stop] = runtime::make_watch(false);
  auto external = std::make_shared<DetectedExternalAddress>();
  auto ipv6 = std::make_shared<LocalIpv6>(std::make_shared<NoAdapters>());
  std::atomic<int> resolved{0};
  HostResolver resolver = [&resolved](std::string) -> runtime::Awaitable<std::optional<std::vector<settings::IpAddress>>> {
    ++resolved;
    co_return std::vector<settings::IpAddress>{*settings::parse_ip_address("198.51.99.2")};
  };
  auto name_check = std::make_shared<ServerNameCheckService>(settings.database(), external, ipv6, std::move(resolver),
                                                             &scheduler.blocking_pool());
  service_.script("GET", "/api/ip", FakeReply{200, R"({"ip":"198.51.99.1"})", {}, {}, false});
  ::testing::internal::CaptureStderr();
  tasks.spawn(run_external_address_task(ExternalAddressTaskContext{&clock, &scheduler.blocking_pool(), stop,
                                                                   settings.database(), external, ipv6,
                                                                   handle_.transport, name_check, nullptr},
                                        30s));
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  clock.advance(30s);
  (void)brellix::testing::wait_until([&] { return resolved.load() > 0; });
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  // The next pass: the same address, no new DETECTED line; a gateway report
  // adopted after a failed lookup.
  service_.script("GET", "/api/ip", FakeReply{503, "", {}, {}, false});
  EXPECT_FALSE(external->adopt_gateway_report(v4("100.128.0.1"))) << "kept while the service answers";
  clock.advance(21'600s);
  (void)brellix::testing::wait_until([&] { return resolved.load() >= 2; });
  ASSERT_TRUE(clock.wait_for_timers(1, 5s));
  stop_sender.send(true);
  ASSERT_TRUE(scheduler.block_on(tasks.join()));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(resolved.load(), 2);
  EXPECT_NE(lines.find("BRELLIX_EXTERNAL_ADDRESS_DETECTED address=198.51.99.1 source=ip-lookup\n"), std::string::npos);
  EXPECT_NE(lines.find("BRELLIX_SERVER_NAME_MISMATCH host=brellix.example verdict=mismatch resolved=198.51.99.2 "
                       "external=198.51.99.1\n"),
            std::string::npos);
  EXPECT_NE(lines.find("BRELLIX_EXTERNAL_ADDRESS_UNRESOLVED reason=status-503 keeping=198.51.99.1\n"),
            std::string::npos);
  EXPECT_NE(lines.find("BRELLIX_EXTERNAL_ADDRESS_DETECTED address=100.128.0.1 source=upnp\n"), std::string::npos);
  EXPECT_EQ(external->address(), v4("100.128.0.1"));
}

}  // namespace
}  // namespace brellix::reachability
