// The settings routes over loopback HTTP on a real settings store: the
// families, the server name with a fake dynamic-DNS link and the settings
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
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/settings/store/store_fixture.h"
#include "settings/store/snapshot_load.h"

namespace brellix::admin {

using testing::curl_request;
using testing::CurlAnswer;

constexpr std::string_view kServerName = "/api/v1/admin/settings/server-name";

// A dynamic-DNS link with a settable view and primary-update answer.
class FakeLink : public ServerNameLink {
 public:
  std::expected<std::optional<PellarPrimaryView>, std::string> read_pellar_primary_view() override {
    std::lock_guard lock(mutex);
    return view;
  }
  std::expected<void, std::string> set_pellar_primary_host(std::string_view fqdn) override {
    std::lock_guard lock(mutex);
    primary_updates.emplace_back(fqdn);
    if (!update_error.empty()) return std::unexpected(update_error);
    if (view && *view) (*view)->primary = std::string(fqdn);
    return {};
  }

  std::mutex mutex;
  std::expected<std::optional<PellarPrimaryView>, std::string> view = std::optional<PellarPrimaryView>();
  std::string update_error;
  std::vector<std::string> primary_updates;
};

class SettingsRoutesTest : public settings::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto record = settings::load_or_bootstrap_settings_snapshot(database_, "server.example");
    ASSERT_TRUE(record);
    control_ = std::make_shared<settings::OpenNapSettingsControl>(*record);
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

  runtime::BlockingPool pool_;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  std::shared_ptr<settings::OpenNapSettingsControl> control_;
  std::shared_ptr<std::atomic<bool>> principal_ = std::make_shared<std::atomic<bool>>(true);
  bool layered_ = false;
  std::unique_ptr<testing::ServedHandler> served_;
};

}  // namespace brellix::admin
