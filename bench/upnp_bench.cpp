// The UPnP client's scans and its stop: the description scan and the fault
// scan on bodies at the HTTP limit (both must stay linear), and a mapping
// task's stop when the gateway never answers (the removal discovers once,
// not once per port). No datagram leaves the process: the silent gateway is
// a transport that waits out each search.
#include <benchmark/benchmark.h>

#include <thread>

#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "upnp/igd.h"
#include "upnp/supervisor.h"
#include "testkit/manual_clock.h"

namespace brellix::upnp {
namespace {

using namespace std::chrono_literals;

// 1,000 service blocks padded to the 262,144-byte limit; the one
// WANIPConnection service comes last.
std::string large_description() {
  std::string body = "<?xml version=\"1.0\"?><root><device><serviceList>";
  const std::string other = "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
                            "<serviceId>x</serviceId><controlURL>/l3f</controlURL><SCPDURL>/scpd.xml</SCPDURL>";
  for (int i = 0; i < 999; ++i) {
    body += other;
    body += std::string(kHttpBodyLimit / 1000 - other.size() - 30, ' ');
    body += "</service>";
  }
  body += "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
          "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>";
  body.resize(std::min(body.size(), kHttpBodyLimit), ' ');
  return body;
}

void BM_ParseGatewayDescription(benchmark::State& state) {
  const std::string body = large_description();
  for (auto _ : state) {
    auto service = parse_gateway_description(body, "http://192.168.1.1:5000/rootDesc.xml");
    benchmark::DoNotOptimize(service);
    if (!service) state.SkipWithError("no service found");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseGatewayDescription);

void BM_SoapErrorCode(benchmark::State& state) {
  // Many near-miss tags before the code, as a hostile gateway might send.
  std::string body = "<s:Envelope><s:Body><s:Fault><detail><UPnPError>";
  while (body.size() < kHttpBodyLimit - 100) body += "<errorCod>1</errorCod></x>";
  body += "<errorCode>718</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  for (auto _ : state) {
    auto fault = soap_error_code(body);
    benchmark::DoNotOptimize(fault);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SoapErrorCode);

// A gateway that never answers: each search takes `wait`.
class SilentGateway final : public UpnpTransport {
 public:
  explicit SilentGateway(std::chrono::milliseconds wait) : wait_(wait) {}
  std::vector<std::string> ssdp_search(const std::string&) const override {
    std::this_thread::sleep_for(wait_);
    return {};
  }
  std::optional<std::string> fetch_description(const std::string&) const override { return std::nullopt; }
  std::optional<SoapReply> post_soap(const std::string&, const SoapRequest&) const override { return std::nullopt; }

 private:
  std::chrono::milliseconds wait_;
};

// One discovery against the silent gateway, searches scaled to 40 ms (4 s
// in production): three searches.
void BM_DiscoveryWithoutGateway(benchmark::State& state) {
  SilentGateway gateway(40ms);
  for (auto _ : state) benchmark::DoNotOptimize(discover_gateway(gateway));
}
BENCHMARK(BM_DiscoveryWithoutGateway)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stop of a mapping task over eight ports while it waits for renewal:
// the time from the stop to the task's end (its removal).
void BM_StopWithEightPortsWithoutGateway(benchmark::State& state) {
  runtime::Scheduler scheduler;
  auto gateway = std::make_shared<SilentGateway>(40ms);
  for (auto _ : state) {
    state.PauseTiming();
    brellix::testing::ManualClock clock;
    runtime::TaskSet tasks(scheduler.executor());
    auto [stop_sender, stop] = runtime::make_watch(false);
    UpnpTaskContext context{&clock, &scheduler.blocking_pool(), gateway, nullptr, nullptr, 1200s};
    tasks.spawn(run_upnp_mapping_task(context, {1, 2, 3, 4, 5, 6, 7, 8}, std::move(stop)));
    (void)clock.wait_for_timers(1, 10s);  // the first pass is over
    state.ResumeTiming();
    stop_sender.send(true);
    (void)scheduler.block_on(tasks.join());
  }
}
BENCHMARK(BM_StopWithEightPortsWithoutGateway)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace brellix::upnp
