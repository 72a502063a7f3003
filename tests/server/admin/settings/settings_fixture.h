// The settings routes over loopback HTTP on a real settings store: the
// families, the server name with a dynamic-DNS link on the same database
// (never linked unless the test links it; nothing goes on the network) and the settings
// pages, each request carrying the password-less local administrator unless
// the test takes it away.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "admin/settings/family_revision.h"
#include "admin/settings/settings_families.h"
#include "admin/settings/settings_pages.h"
#include "pellar_link/link.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/settings/store/store_fixture.h"
#include "settings/store/snapshot_load.h"
#include "support/crypto.h"

namespace brellix::admin {

using testing::curl_request;
using testing::CurlAnswer;

constexpr std::string_view kServerName = "/api/v1/admin/settings/server-name";

// An adapter source that lists no address (the link's IPv6 side is idle here).
class NoAdapters final : public platform::AdapterAddressSource {
 public:
  std::optional<std::vector<platform::Ipv6AdapterAddress>> adapter_addresses() override { return std::nullopt; }
};

class SettingsRoutesTest : public settings::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto record = settings::load_or_bootstrap_settings_snapshot(database_, "server.example");
    ASSERT_TRUE(record);
    control_ = std::make_shared<settings::OpenNapSettingsControl>(*record);
    link_ = pellar_link::new_pellar_link(
        database_, reachability::new_pellar_link_handle(std::make_shared<reachability::HttpsTransport>()),
        std::make_shared<reachability::DetectedExternalAddress>(),
        std::make_shared<reachability::LocalIpv6>(std::make_shared<NoAdapters>()), {});
    link_->machine_id = [] { return std::optional<std::string>("settings-test-machine"); };
    auto state = std::make_shared<const SettingsFrameState>(SettingsFrameState{database_, control_, &pool_});
    http::Router routes = settings_families_routes(state, link_);
    routes.merge(settings_family_routes(state, runtime_parts(), side_parts()));
    auto router = std::make_shared<const http::Router>(std::move(routes));
    auto principal = principal_;
    http::Handler handler = [router, principal](http::Request request) {
      if (principal->load()) request.extensions.insert(AuthenticatedAdmin{std::string("alice"), {}});
      return router->dispatch(std::move(request));
    };
    // The settings pages' family revisions, as the assembled router shows them.
    if (layered_) handler = family_revision_layer(std::move(handler));
    served_ = std::make_unique<testing::ServedHandler>(router, std::move(handler));
  }
  void TearDown() override {
    served_.reset();
    StoreTest::TearDown();
  }

  // What the settings pages are given; a fixture of pages with parts
  // overrides these.
  virtual RuntimePageParts runtime_parts() { return {}; }
  virtual SidePageParts side_parts() { return {}; }

  CurlAnswer get(std::string_view path) { return curl_request(served_->port(), "GET", std::string(path)); }
  CurlAnswer put(std::string_view path, const std::string& body, std::optional<std::string> if_match) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (if_match) headers.push_back("If-Match: " + *if_match);
    return curl_request(served_->port(), "PUT", std::string(path), body, headers);
  }
  std::uint64_t revision() {
    auto loaded = settings::load_settings_snapshot(database_);
    EXPECT_TRUE(loaded);
    return loaded ? loaded->revision : 0;
  }
  std::string current() { return std::to_string(revision()); }
  settings::OpenNapSettings stored() { return settings::load_settings_snapshot(database_)->settings; }

  // Links an account holding these hosts, the first one primary.
  void link_hosts(const std::vector<std::string>& hosts) {
    auto state = pellar_link::read_pellar_link_state(database_);
    ASSERT_TRUE(state);
    auto sealed = pellar_link::encrypt_link_secret(*link_, support::as_bytes(std::string_view("s3cret-pass")));
    ASSERT_TRUE(sealed);
    state->account = pellar_link::StoredAccount{"op@example.net", *sealed};
    state->hosts.clear();
    for (const auto& host : hosts) state->hosts.push_back(pellar_link::StoredHost{host, std::nullopt, std::nullopt});
    state->primary = hosts.front();
    ASSERT_TRUE(pellar_link::save_pellar_link_state(*link_, *state));
  }
  // The primary host the link has stored.
  std::optional<std::string> stored_primary() {
    auto state = pellar_link::read_pellar_link_state(database_);
    EXPECT_TRUE(state);
    return state ? state->primary : std::nullopt;
  }

  runtime::BlockingPool pool_;
  std::shared_ptr<pellar_link::PellarLink> link_;
  std::shared_ptr<settings::OpenNapSettingsControl> control_;
  std::shared_ptr<std::atomic<bool>> principal_ = std::make_shared<std::atomic<bool>>(true);
  bool layered_ = false;
  std::unique_ptr<testing::ServedHandler> served_;
};

}  // namespace brellix::admin
