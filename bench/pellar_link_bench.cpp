// The dynamic-DNS link: one exchange with the fake service over loopback
// HTTPS on a new connection each time (median and p99; exchanges per second
// with 8 in parallel), the link status with 20 hosts, opening a sealed
// password, and the link status's p99 while 32 requests hang on a silent
// service.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pellar_link/link.h"
#include "pellar_link/sealed_password.h"
#include "pellar_link/status.h"
#include "persistence/migrations.h"
#include "support/crypto.h"
#include "support/text_codec.h"
#include "testkit/fake_pellar_service.h"
#include "testkit/temp_dir.h"

namespace brellix {
namespace {

using Clock = std::chrono::steady_clock;

struct Service {
  testing::TempDir dir;
  testing::FakePellarService fake{dir.path()};
  std::shared_ptr<reachability::HttpsTransport> transport =
      std::make_shared<reachability::HttpsTransport>(std::chrono::seconds(10), fake.ca_file().string());
  Service() { fake.script("GET", "/api/ip", testing::FakeReply{200, R"({"ip":"198.51.99.1"})", {}, {}, false}); }
};

Service& shared_service() {
  static Service service;
  return service;
}

void report_quantiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void pellar_exchange(benchmark::State& state) {
  Service& service = shared_service();
  const auto request = reachability::build_get_request(service.fake.root() + "/api/ip");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = service.transport->send(request);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply || reply->status != 200) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) report_quantiles(state, micros);
}
BENCHMARK(pellar_exchange)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

struct StatusFixture {
  testing::TempDir root;
  std::optional<persistence::MainDatabase> database;
  std::shared_ptr<pellar_link::PellarLink> link;
  explicit StatusFixture(std::shared_ptr<const reachability::ServiceTransport> transport) {
    database.emplace(*persistence::open_and_migrate_main_database(root.path() / "main.sqlite"));
    link = pellar_link::new_pellar_link(*database, reachability::new_pellar_link_handle(std::move(transport)),
                                        std::make_shared<reachability::DetectedExternalAddress>(),
                                        reachability::new_local_ipv6(), [] {
                                          return std::optional(pellar_link::ListenerIpv6View{
                                              {*settings::parse_ip_address("0.0.0.0")}, false, 0});
                                        });
    pellar_link::StoredLinkState state;
    state.account = pellar_link::StoredAccount{"op@example.net", *pellar_link::encrypt_link_secret(
                                                                      *link, support::as_bytes("password"))};
    for (int i = 0; i < 20; ++i) {
      state.hosts.push_back(pellar_link::StoredHost{"host" + std::to_string(i) + ".example.net",
                                                    pellar_link::StoredResult{"good", 1'800'000'000}, std::nullopt});
    }
    state.primary = state.hosts.front().fqdn;
    (void)pellar_link::save_pellar_link_state(*link, state);
  }
};

void pellar_link_status_20_hosts(benchmark::State& state) {
  StatusFixture fixture(std::make_shared<reachability::OfflineTransport>());
  for (auto _ : state) {
    auto status = pellar_link::link_status(*fixture.link);
    if (!status || status->hosts.size() != 20) state.SkipWithError("status failed");
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(pellar_link_status_20_hosts);

void pellar_open_sealed_password(benchmark::State& state) {
  auto keys = support::x25519_generate();
  const auto sealed_text =
      testing::seal_password_for(support::base64url_encode(keys->public_key), "account-password", "reg-1");
  // {"alg":"...","ephemeral_public_key":"...","nonce":"...","ciphertext":"..."}
  auto field = [&](std::string_view key) {
    const auto at = sealed_text.find("\"" + std::string(key) + "\":\"") + key.size() + 4;
    return sealed_text.substr(at, sealed_text.find('"', at) - at);
  };
  const pellar_link::SealedPassword sealed{field("alg"), field("ephemeral_public_key"), field("nonce"),
                                           field("ciphertext")};
  for (auto _ : state) {
    auto opened = pellar_link::open_sealed_password(keys->private_key, sealed, "reg-1");
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(pellar_open_sealed_password);

void pellar_link_status_with_32_hanging(benchmark::State& state) {
  testing::TempDir dir;
  testing::FakePellarService silent(dir.path());
  silent.script("GET", "/silent", testing::FakeReply{200, "", {}, {}, true});
  auto transport = std::make_shared<reachability::HttpsTransport>(std::chrono::seconds(8), silent.ca_file().string());
  StatusFixture fixture(transport);
  std::vector<std::thread> hanging;
  for (int i = 0; i < 32; ++i) {
    hanging.emplace_back([&] { (void)transport->send(reachability::build_get_request(silent.root() + "/silent")); });
  }
  while (silent.requests().size() < 32) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto status = pellar_link::link_status(*fixture.link);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(status);
  }
  report_quantiles(state, micros);
  for (auto& thread : hanging) thread.join();
}
BENCHMARK(pellar_link_status_with_32_hanging)->Iterations(2000);

}  // namespace
}  // namespace brellix
