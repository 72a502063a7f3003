// The small stored settings families over loopback HTTP on a real
// main.sqlite: a local administrator (who can be logged out), the four
// families' routes and the audit events they record.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/bans/access_rule_routes.h"
#include "admin/import/tolvane_compat_routes.h"
#include "admin/logs/log_output_routes.h"
#include "admin/settings/settings_routes.h"
#include "runtime/clock.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/persistence/accounts/account_fixture.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::admin {

class SettingsRoutes : public persistence::testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    observability::OperationLogConfig config;
    config.logs_dir = dir_.path() / "logs";
    config.run_dir = dir_.path() / "run";
    auto log = observability::OperationLog::start(config);
    ASSERT_TRUE(log);
    log_ = *log;
    feed_.emplace(log_->feed().subscribe());
    const SettingsRoutesState state{database_, log_, &pool_, &clock_};
    http::Router routes;
    routes.merge(log_output_routes(state));
    routes.merge(access_control_routes(state));
    routes.merge(tolvane_compat_routes(state));
    routes.merge(ui_locale_routes(state));
    served_ = admin::testing::serve_as_local_admin(std::move(routes), principal_);
  }
  void TearDown() override {
    served_.reset();
    log_->shutdown(std::chrono::seconds(5));
    AccountDatabaseTest::TearDown();
  }
  admin::testing::CurlAnswer call(const std::string& method, const std::string& path, const std::string& body = {},
                                  std::vector<std::string> headers = {"Content-Type: application/json"}) {
    return admin::testing::curl_request(served_->port(), method, path, body, headers);
  }
  // The audit events' JSON texts recorded since the last call.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    // Gathered over the quiet period rather than up to a count, since
    // callers also check that no other event came.
    (void)brellix::testing::stays_false([&] {
      for (auto item = feed_->try_take(); item && !std::holds_alternative<runtime::BroadcastClosed>(*item);
           item = feed_->try_take()) {
        if (const auto* event = std::get_if<observability::OperationFeedItem>(&*item)) out.push_back(*event->json);
      }
      return false;
    });
    return out;
  }

  brellix::testing::ManualClock clock_;
  runtime::BlockingPool pool_;
  std::shared_ptr<observability::OperationLog> log_;
  std::optional<decltype(std::declval<observability::OperationLog&>().feed().subscribe())> feed_;
  std::shared_ptr<std::atomic<bool>> principal_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<admin::testing::ServedHandler> served_;
};

}  // namespace brellix::admin
