// The management routes served over loopback HTTP on the handlers' fixture
// (live session and channel registries, a migrated main.sqlite), with an
// operation log whose audit events the tests read back, live-state changes
// that accept, and the operator console's session logged in. A stand-in for
// the authentication layer marks each request as the administrator's.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/access/auth.h"
#include "admin/management/management_routes.h"
#include "features/command/command_runtime.h"
#include "observability/operation_log.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "testkit/channels_fixture.h"
#include "testkit/operation_fixture.h"

namespace brellix::admin::testing {

class ManagementRoutesTest : public features::testing::ChannelsTest {
 protected:
  void SetUp() override {
    ChannelsTest::SetUp();
    observability::OperationLogConfig config;
    config.logs_dir = dir_.path() / "logs";
    config.run_dir = dir_.path() / "run";
    auto log = observability::OperationLog::start(config);
    ASSERT_TRUE(log);
    log_ = *log;
    events_.emplace(log_->feed().subscribe());
    auto with_live_changes = runtime();
    with_live_changes.live_changes = std::make_shared<features::testing::FakeLiveChanges>();
    auto backend = std::make_shared<const features::ManagementBackend>(
        features::ManagementBackendParts{with_live_changes, lists_, scheduler_.executor()});
    auto state = new_management_state(backend, log_, scheduler_.blocking_pool(), scheduler_.clock());
    ASSERT_TRUE(state);
    auto router = std::make_shared<const http::Router>(management_routes(std::move(*state)));
    http::Handler handler = [router, this](http::Request request) {
      if (admin_) request.extensions.insert(*admin_);
      return router->dispatch(std::move(request));
    };
    served_ = std::make_unique<admin::testing::ServedHandler>(router, handler);
    // The operator console's own session, as the running service keeps it.
    log_in(features::read_console_name(runtime()), 5);
  }
  void TearDown() override {
    served_.reset();
    ChannelsTest::TearDown();
  }

  admin::testing::CurlAnswer call(const std::string& method, const std::string& path, const std::string& body = {},
                                  bool json = true) {
    std::vector<std::string> headers;
    if (json) headers.push_back("Content-Type: application/json");
    return admin::testing::curl_request(served_->port(), method, path, body, headers);
  }

  // The audit events recorded since the last call, as their JSON texts.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    while (auto item = events_->try_take()) {
      const auto* feed = std::get_if<observability::OperationFeedItem>(&*item);
      if (!feed) continue;
      if (nlohmann::json::parse(*feed->json, nullptr, false).value("messageKey", "") == "audit.recorded") {
        out.push_back(*feed->json);
      }
    }
    return out;
  }

  // Who the requests come from; none: no administrator at all.
  std::optional<AuthenticatedAdmin> admin_ = AuthenticatedAdmin{};
  observability::OperationRecorder log_;
  std::optional<decltype(std::declval<observability::OperationLog&>().feed().subscribe())> events_;
  std::unique_ptr<admin::testing::ServedHandler> served_;
};

// The id text of the fixture's account `id_byte` (add_account).
inline std::string account_id_text(std::uint8_t id_byte) {
  char text[40];
  std::snprintf(text, sizeof text, "42000000-0000-0000-0000-0000000000%02x", id_byte);
  return text;
}

// Whether an audit event names the action, the target and the outcome.
inline bool mentions(const std::string& event, std::string_view action, std::string_view target,
                     std::string_view outcome) {
  return event.find(action) != std::string::npos && event.find(target) != std::string::npos &&
         event.find(outcome) != std::string::npos;
}

}  // namespace brellix::admin::testing
