// A dynamic-DNS link over a fresh main database and the fake service over
// real HTTPS on loopback; the listener view and the machine identifier are
// the test's to set.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pellar_link/link.h"
#include "persistence/migrations.h"
#include "support/crypto.h"
#include "testkit/fake_pellar_service.h"
#include "testkit/service_origins.h"
#include "testkit/temp_dir.h"

namespace brellix::pellar_link {

inline constexpr std::int64_t kNow = 1'800'000'000;

// An adapter source answering a fixed list.
class FixedAdapters final : public platform::AdapterAddressSource {
 public:
  std::optional<std::vector<platform::Ipv6AdapterAddress>> listed;
  std::optional<std::vector<platform::Ipv6AdapterAddress>> adapter_addresses() override { return listed; }
};

inline reachability::Ipv6Bytes v6(std::string_view text) { return settings::parse_ip_address(text)->bytes; }

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::open_and_migrate_main_database(root_.path() / "main.sqlite");
    ASSERT_TRUE(opened);
    database_.emplace(std::move(*opened));
    brellix::testing::use_service_origins(service_.root(), service_.ipv6_root());
    transport_ = std::make_shared<reachability::HttpsTransport>(std::chrono::seconds(5), service_.ca_file().string());
    adapters_ = std::make_shared<FixedAdapters>();
    ipv6_ = std::make_shared<reachability::LocalIpv6>(adapters_);
    external_ = std::make_shared<reachability::DetectedExternalAddress>();
    rebuild();
  }

  // A new link object over the same database (a restart).
  void rebuild() {
    link_ = new_pellar_link(*database_, reachability::new_pellar_link_handle(transport_), external_, ipv6_,
                            [this] { return view_; });
    link_->machine_id = [this] { return machine_id_; };
  }

  StoredLinkState stored() {
    auto state = read_pellar_link_state(*database_);
    EXPECT_TRUE(state);
    return state.value_or(StoredLinkState{});
  }
  StoredIpv6 stored_ipv6() {
    auto state = read_pellar_ipv6_state(*link_);
    EXPECT_TRUE(state);
    return state.value_or(StoredIpv6{});
  }
  void save(const StoredLinkState& state) { ASSERT_TRUE(save_pellar_link_state(*link_, state)); }
  void save_ipv6(const StoredIpv6& state) { ASSERT_TRUE(save_pellar_ipv6_state(*database_, state)); }

  // A linked account with these hosts (the first is primary).
  void link_with(const std::vector<std::string>& hosts, std::string email = "op@example.net",
                 std::string password = "s3cret-pass") {
    StoredLinkState state = stored();
    auto sealed = encrypt_link_secret(*link_, support::as_bytes(password));
    ASSERT_TRUE(sealed);
    state.account = StoredAccount{std::move(email), *sealed};
    state.hosts.clear();
    for (const auto& host : hosts) state.hosts.push_back(StoredHost{host, std::nullopt, std::nullopt});
    if (!hosts.empty()) state.primary = hosts.front();
    save(state);
  }

  void serve_ip(std::string ip = "198.51.99.1") {
    service_.script("GET", "/api/ip", testing::FakeReply{200, R"({"ip":")" + ip + R"("})", {}, {}, false});
  }

  testing::TempDir root_;
  testing::TempDir certificates_;
  testing::FakePellarService service_{certificates_.path()};
  std::optional<persistence::MainDatabase> database_;
  std::shared_ptr<reachability::HttpsTransport> transport_;
  std::shared_ptr<FixedAdapters> adapters_;
  std::shared_ptr<reachability::LocalIpv6> ipv6_;
  std::shared_ptr<reachability::DetectedExternalAddress> external_;
  std::optional<ListenerIpv6View> view_ = ListenerIpv6View{{*settings::parse_ip_address("0.0.0.0")}, false, 0};
  std::optional<std::string> machine_id_;
  std::shared_ptr<PellarLink> link_;
};

}  // namespace brellix::pellar_link
