// The administration certificate with 20 linked hosts: the certificate
// choice of one handshake on each listener while an install replaces the
// set every 10 ms; installing 20 stored certificates (open, validate, build
// the configuration); one whole certificate check against the fake service,
// with every host current (one host-list request) or every host downloaded.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "admin_https/exchange.h"
#include "admin_https/lifecycle.h"
#include "admin_https/store.h"
#include "pellar_link/link.h"
#include "persistence/migrations.h"
#include "support/crypto.h"
#include "testkit/fake_pellar_service.h"
#include "testkit/service_origins.h"
#include "testkit/temp_dir.h"

namespace brellix {
namespace {

constexpr int kHosts = 20;

std::string host_name(int i) { return "host" + std::to_string(i) + ".example.net"; }

// A link with 20 hosts whose certificates were applied for, downloaded,
// stored and installed once.
struct Certified {
  testing::TempDir dir;
  testing::TempDir root;
  testing::FakePellarService fake{dir.path()};
  std::optional<persistence::MainDatabase> database;
  std::shared_ptr<pellar_link::PellarLink> link;
  std::shared_ptr<features::AdminCertificateStore> store = std::make_shared<features::AdminCertificateStore>();
  std::shared_ptr<open_nap_tls::AdminCertificateState> client = std::make_shared<open_nap_tls::AdminCertificateState>();
  std::shared_ptr<admin_https::AdminHttps> https;
  std::vector<testing::FakePellarService::IssuedCertificate> issued;
  std::int64_t now = std::time(nullptr);

  Certified() {
    brellix::testing::use_service_origins(fake.root(), fake.ipv6_root());
    database.emplace(*persistence::open_and_migrate_main_database(root.path() / "main.sqlite"));
    auto transport = std::make_shared<reachability::HttpsTransport>(std::chrono::seconds(10), fake.ca_file().string());
    link = pellar_link::new_pellar_link(*database, reachability::new_pellar_link_handle(transport),
                                        std::make_shared<reachability::DetectedExternalAddress>(),
                                        reachability::new_local_ipv6(), {});
    pellar_link::StoredLinkState state;
    state.account = pellar_link::StoredAccount{
        "op@example.net", *pellar_link::encrypt_link_secret(*link, support::as_bytes("password"))};
    for (int i = 0; i < kHosts; ++i) state.hosts.push_back({host_name(i), std::nullopt, std::nullopt});
    state.primary = host_name(0);
    (void)pellar_link::save_pellar_link_state(*link, state);
    for (int i = 0; i < kHosts; ++i) {
      issued.push_back(fake.issue_certificate(host_name(i)));
      const std::string path = "/api/v1/hosts/" + host_name(i) + "/certificate";
      fake.script("POST", path, testing::FakeReply{200, R"({"status":"issued"})", {}, {}, false});
      fake.script("GET", path, testing::FakeReply{200, issued.back().body, {}, {}, false});
    }
    https = admin_https::new_admin_https(*database, link, store, client, {}, now);
    (void)admin_https::update_admin_https_state(*database, [](settings::Stored& stored) { stored.enabled = true; });
    (void)admin_https::run_certificate_check(*https, now, true);
  }

  // The host list: every host issued with its own fingerprint (current) or
  // another one (downloaded again).
  void list(bool current) {
    std::string body = R"({"hosts":[)";
    for (int i = 0; i < kHosts; ++i) {
      if (i > 0) body += ",";
      body += R"({"fqdn":")" + host_name(i) + R"(","status":"active","certificate":{"status":"issued","fingerprint":")" +
              (current ? issued[static_cast<std::size_t>(i)].fingerprint : std::string("00")) + R"("}})";
    }
    fake.script("GET", "/api/v1/hosts", testing::FakeReply{200, body + R"(],"limit":20})", {}, {}, false});
  }
};

Certified& certified() {
  static Certified fixture;
  return fixture;
}

void admin_https_handshake_choice(benchmark::State& state) {
  Certified& fixture = certified();
  auto resolver = std::make_shared<open_nap_tls::OpenNapResolver>(std::nullopt, fixture.client);
  std::atomic<bool> done{false};
  std::thread installer;
  if (state.thread_index() == 0) {
    const auto stored = *admin_https::load_admin_https_state(*fixture.database);
    installer = std::thread([&] {
      std::int64_t at = fixture.now;
      while (!done) {
        fixture.client->install_certificate_set(open_nap_tls::InstalledCertificateSet{});
        admin_https::install_certificates(*fixture.https, stored, ++at);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  int i = 0;
  for (auto _ : state) {
    auto client_choice = resolver->select_current_certificate(fixture.now);
    benchmark::DoNotOptimize(client_choice);
    auto config = features::current_admin_tls_config(*fixture.store);
    if (config) {
      benchmark::DoNotOptimize(features::resolve_admin_certificate(*config->resolver(), host_name(i++ % kHosts), fixture.now));
    }
  }
  done = true;
  if (installer.joinable()) installer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(admin_https_handshake_choice)->Threads(1)->Threads(8)->UseRealTime();

void admin_https_install_20(benchmark::State& state) {
  Certified& fixture = certified();
  const auto stored = *admin_https::load_admin_https_state(*fixture.database);
  std::int64_t at = fixture.now;
  for (auto _ : state) {
    fixture.client->install_certificate_set(open_nap_tls::InstalledCertificateSet{});
    admin_https::install_certificates(*fixture.https, stored, ++at);
  }
  if (!fixture.client->installed_fingerprint(host_name(kHosts - 1))) state.SkipWithError("nothing installed");
}
BENCHMARK(admin_https_install_20)->Unit(benchmark::kMillisecond);

void admin_https_check_20_hosts(benchmark::State& state) {
  Certified& fixture = certified();
  const bool current = state.range(0) == 0;
  fixture.list(current);
  std::int64_t at = fixture.now;
  for (auto _ : state) {
    auto result = admin_https::run_certificate_check(*fixture.https, ++at, false);
    // Downloaded again, the same certificate is stored and installed already: current.
    if (!result || *result != admin_https::AdminCertificateResult::Current) {
      state.SkipWithError("the check did not end as expected");
      break;
    }
  }
}
BENCHMARK(admin_https_check_20_hosts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brellix
