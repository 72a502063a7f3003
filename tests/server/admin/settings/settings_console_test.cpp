// The console settings page on a real settings store and session registry:
// the names that are in use, the speed limit, and the live console brought
// to the saved name and speed (then activated again), below the family
// revision layer.
#include "admin/settings/settings_console.h"

#include <gtest/gtest.h>

#include <atomic>

#include "console_channel_view/console_channel_view.h"
#include "persistence/accounts/console_link_password.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"
#include "registry/console_session.h"
#include "registry/link_users.h"
#include "runtime/scheduler.h"
#include "settings_fixture.h"

namespace brellix::admin {
namespace {

class ConsoleSettingsPage : public settings::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto record = settings::load_or_bootstrap_settings_snapshot(database_, "server.example");
    ASSERT_TRUE(record);
    control_ = std::make_shared<settings::OpenNapSettingsControl>(*record);
    cell_->change([&](std::unique_ptr<registry::ConsoleSession>& session) {
      auto started =
          registry::start_console_session(registry_, record->settings.console_username, record->settings.console_speed,
                                          protocol::Encoding::Cp932, cell_->view(), scheduler_.executor());
      ASSERT_TRUE(started);
      session = std::move(*started);
    });
    auto state = std::make_shared<const SettingsFrameState>(SettingsFrameState{database_, control_, &pool_});
    auto activations = activations_;
    auto router = std::make_shared<const http::Router>(
        console_settings_routes(state, ConsolePageParts{cell_, registry_, [activations] { ++*activations; }}));
    http::Handler handler = [router](http::Request request) {
      request.extensions.insert(AuthenticatedAdmin{});
      return router->dispatch(std::move(request));
    };
    served_ = std::make_unique<testing::ServedHandler>(router, std::move(handler));
  }
  void TearDown() override {
    served_.reset();
    other_.reset();
    cell_->take().reset();
    StoreTest::TearDown();
  }

  CurlAnswer put(const std::string& body, std::optional<std::string> if_match) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (if_match) headers.push_back("If-Match: " + *if_match);
    return curl_request(served_->port(), "PUT", std::string(kConsoleSettingsPath), body, headers);
  }
  std::string current() { return std::to_string(settings::load_settings_snapshot(database_)->revision); }
  std::string console_name() {
    auto snapshot = cell_->snapshot();
    return snapshot ? snapshot->name : std::string();
  }
  // The password text a linked server receives for the console user.
  std::string linked_console_password() {
    auto record = registry::link_user_record_of_name(*registry_, console_name());
    return record && *record ? (*record)->password_text : std::string("<none>");
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  runtime::BlockingPool pool_;
  std::shared_ptr<settings::OpenNapSettingsControl> control_;
  std::shared_ptr<registry::SessionRegistry> registry_ = registry::SessionRegistry::create();
  std::shared_ptr<console_channel_view::ConsoleSessionCell> cell_ =
      std::make_shared<console_channel_view::ConsoleSessionCell>(console_channel_view::new_console_channel_view());
  std::unique_ptr<registry::ConsoleSession> other_;  // another local terminal
  std::shared_ptr<std::atomic<int>> activations_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<testing::ServedHandler> served_;
};

TEST_F(ConsoleSettingsPage, RenamesTheLiveConsoleAndActivatesItAgain) {
  auto answer = put(R"({"consoleUsername":"Operator","consoleSpeed":7})", current());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "{\"revision\":" + current() + R"(,"consoleUsername":"Operator","consoleSpeed":7})");
  EXPECT_EQ(console_name(), "Operator");
  EXPECT_EQ(activations_->load(), 1);
  // The same name with a new speed: no rename, no activation.
  ASSERT_EQ(put(R"({"consoleUsername":"Operator","consoleSpeed":10})", current()).status, 200);
  EXPECT_EQ(activations_->load(), 1);
  EXPECT_EQ(control_->console_speed.load(), 10);
}

TEST_F(ConsoleSettingsPage, NamesInUseAndRefusals) {
  persistence::AccountRegistration account;
  account.level = 1;
  account.username = "Alice";
  account.password = "secret";
  account.created_by = "test";
  account.last_set_by = "test";
  account.new_id = *persistence::new_account_id();
  ASSERT_TRUE(persistence::register_account(database_, account));
  auto other = registry::start_console_session(registry_, "Bob", 0, protocol::Encoding::Cp932,
                                               console_channel_view::new_console_channel_view(), scheduler_.executor());
  ASSERT_TRUE(other);
  other_ = std::move(*other);
  const std::string before = current();
  const std::string name = console_name();

  struct Case {
    std::string body;
    long status;
    std::string answer;  // empty: a body-reader refusal
  };
  const Case cases[] = {
      {R"({"consoleUsername":"alice","consoleSpeed":0})", 409, R"({"error":"console_username_in_use"})"},
      {R"({"consoleUsername":"BOB","consoleSpeed":0})", 409, R"({"error":"console_username_in_use"})"},
      {R"({"consoleUsername":"Carol","consoleSpeed":11})", 400, R"({"error":"invalid_console_settings"})"},
      {R"({"consoleUsername":"Carol","consoleSpeed":256})", 422, ""},
      {R"({"consoleUsername":"Carol","consoleSpeed":10.0})", 422, ""},
      {R"({"consoleUsername":"Carol"})", 422, ""},
  };
  for (const auto& c : cases) {
    auto answer = put(c.body, before);
    EXPECT_EQ(answer.status, c.status) << c.body << " " << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    }
  }
  EXPECT_EQ(current(), before);
  EXPECT_EQ(console_name(), name);
  // The console's own name in another letter case is not taken by another.
  EXPECT_EQ(put(R"({"consoleUsername":")" + name + R"(","consoleSpeed":3})", before).status, 200);
  EXPECT_EQ(put(R"({"consoleUsername":"Carol","consoleSpeed":3})", std::nullopt).status, 428);
  EXPECT_EQ(put(R"({"consoleUsername":"Carol","consoleSpeed":3})", before).status, 412);
}

// The link password is taken, stored encrypted and handed to the registry,
// never answered; left out it keeps the stored one; a text that cannot
// travel as one link field refuses the whole page.
TEST_F(ConsoleSettingsPage, TheLinkPasswordIsWrittenOnlyAndReachesLinkedServers) {
  const std::string name = console_name();
  EXPECT_EQ(linked_console_password(), "quay_ledgers");
  auto answer = put(R"({"consoleUsername":")" + name + R"(","consoleSpeed":2,"consoleLinkPassword":"tide-44"})",
                    current());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body.find("tide-44"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("consoleLinkPassword"), std::string::npos) << answer.body;
  EXPECT_EQ(linked_console_password(), "tide-44");
  EXPECT_EQ(persistence::read_console_link_password(database_).value(), "tide-44");
  const auto shown = curl_request(served_->port(), "GET", std::string(kConsoleSettingsPath));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body.find("tide-44"), std::string::npos) << shown.body;

  struct Case {
    std::string password_member;
    long status;
  };
  const Case cases[] = {
      {"", 200},                                   // left out: kept
      {R"(,"consoleLinkPassword":"")", 200},        // empty: kept
      {R"(,"consoleLinkPassword":"two words")", 400},
      {R"(,"consoleLinkPassword":")" + std::string(65, 'x') + "\"", 400},
  };
  for (const auto& c : cases) {
    const std::string before = current();
    auto changed = put(R"({"consoleUsername":")" + name + R"(","consoleSpeed":5)" + c.password_member + "}", before);
    EXPECT_EQ(changed.status, c.status) << c.password_member << " " << changed.body;
    if (c.status == 400) {
      EXPECT_EQ(changed.body, R"({"error":"invalid_console_settings"})");
      EXPECT_EQ(current(), before) << c.password_member;
    }
    EXPECT_EQ(linked_console_password(), "tide-44") << c.password_member;
    EXPECT_EQ(persistence::read_console_link_password(database_).value(), "tide-44") << c.password_member;
  }
}

}  // namespace
}  // namespace brellix::admin
