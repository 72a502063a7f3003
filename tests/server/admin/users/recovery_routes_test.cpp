// The password-recovery routes over loopback HTTP: reading, setting and
// clearing the recovery address with their audit events, the reissue
// against an SMTP peer on loopback and each of its refusals, and the
// answers when every permit is taken.
#include "admin/users/recovery_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "persistence/accounts/smtp_settings.h"
#include "testkit/scripted_smtp.h"
#include "server/admin/management/management_fixture.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;
using testing::mentions;

std::string id_of(std::uint8_t id_byte) { return testing::account_id_text(id_byte); }

TEST(RecoveryPermitsTest, AreTakenWithoutWaitingAndFreedWhenDropped) {
  RecoveryPermits permits(2);
  auto first = permits.try_acquire();
  std::optional<RecoveryPermits::Permit> second = permits.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(permits.try_acquire());
  second.reset();
  auto again = permits.try_acquire();
  EXPECT_TRUE(again);
  EXPECT_FALSE(permits.try_acquire());
  // A moved-from permit frees nothing.
  auto moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(permits.try_acquire());
}

class RecoveryRoutes : public testing::ManagementRoutesTest {
 protected:
  std::string email_path(std::string_view id) { return "/api/v1/admin/users/" + std::string(id) + "/recovery-email"; }
  std::string reissue_path(std::string_view id) {
    return "/api/v1/admin/users/" + std::string(id) + "/password-reissue";
  }
};

TEST_F(RecoveryRoutes, TheAddressIsReadSetAndClearedWithItsEvents) {
  add_account("bob", 1, 0xb0);
  const std::string bob = id_of(0xb0);
  const std::string unknown = id_of(0x01);

  EXPECT_EQ(call("GET", email_path(unknown), {}, false).body, R"({"address":null})");
  auto bad_id = call("GET", email_path("abc"), {}, false);
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.body, R"({"error":"invalid_user_id"})");
  EXPECT_EQ(call("PUT", email_path(bob), R"({"address":"bob@example.org","extra":1})").status, 422);
  EXPECT_EQ(call("PUT", email_path(bob), R"({"address":5})").status, 422);
  EXPECT_TRUE(audits().empty());

  // The braced form of the id is read too; the address is stored trimmed.
  auto stored = call("PUT", email_path("{" + bob + "}"), R"({"address":"  bob@example.org  "})");
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body, R"({"address":"bob@example.org"})");
  EXPECT_EQ(call("GET", email_path(bob), {}, false).body, R"({"address":"bob@example.org"})");

  struct Refusal {
    std::string method, id, body;
    long status;
    std::string answer, target;
  };
  const Refusal refusals[] = {
      {"PUT", bob, R"({"address":"no-at-sign"})", 400, R"({"error":"invalid_recovery_email"})", "bob"},
      {"PUT", unknown, R"({"address":"x@example.org"})", 404, R"({"error":"account_not_found"})", unknown},
      {"PUT", "abc", R"({"address":"x@example.org"})", 400, R"({"error":"invalid_user_id"})", "abc"},
      {"DELETE", "abc", "", 400, R"({"error":"invalid_user_id"})", "abc"},
  };
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(mentions(recorded[0], "admin.recovery_email.update", "\"bob\"", "success")) << recorded[0];
  for (const auto& r : refusals) {
    auto answer = call(r.method, email_path(r.id), r.body, !r.body.empty());
    EXPECT_EQ(answer.status, r.status) << r.method << " " << r.id << " " << r.body;
    EXPECT_EQ(answer.body, r.answer);
    recorded = audits();
    ASSERT_EQ(recorded.size(), 1u) << r.method << " " << r.id;
    EXPECT_TRUE(mentions(recorded[0], "admin.recovery_email.update", "\"" + r.target + "\"", "rejected"))
        << recorded[0];
  }
  EXPECT_EQ(call("GET", email_path(bob), {}, false).body, R"({"address":"bob@example.org"})");

  for (int i = 0; i < 2; ++i) {
    auto cleared = call("DELETE", email_path(bob), {}, false);
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, R"({"address":null})");
    recorded = audits();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(mentions(recorded[0], "admin.recovery_email.update", "\"bob\"", "success")) << recorded[0];
  }

  admin_.reset();
  for (const auto& method : {"GET", "DELETE"}) {
    auto anonymous = call(method, email_path(bob), {}, false);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_TRUE(anonymous.body.empty());
  }
  EXPECT_TRUE(audits().empty());
}

TEST_F(RecoveryRoutes, AReissueMailsATemporaryPasswordOrSaysWhyNot) {
  add_account("bob", 1, 0xb0);
  add_account("root", 5, 0xc0);
  const std::string bob = id_of(0xb0);
  struct Expect {
    std::string id;
    long status;
    std::string result;
    std::string outcome;
  };
  auto reissue = [&](const Expect& e) {
    auto answer = call("POST", reissue_path(e.id), {}, false);
    EXPECT_EQ(answer.status, e.status) << e.id << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"result":")" + e.result + "\"}");
    auto recorded = audits();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(mentions(recorded[0], "admin.password.reissue.mailed", "", e.outcome)) << recorded[0];
  };
  reissue({id_of(0xc0), 403, "not_permitted", "rejected"});
  reissue({id_of(0x01), 404, "unknown_target", "rejected"});
  reissue({bob, 409, "no_address", "rejected"});
  ASSERT_EQ(call("PUT", email_path(bob), R"({"address":"bob@example.org"})").status, 200);
  audits();
  reissue({bob, 409, "smtp_unconfigured", "rejected"});

  brellix::testing::ScriptedSmtpServer server("220 localhost ESMTP", {{"DATA", "354 go on"}});
  persistence::SmtpSettingsUpdate smtp;
  smtp.host = "127.0.0.1";
  smtp.port = server.port();
  smtp.transport_security = persistence::SmtpTransportSecurity::None;
  smtp.auth_mode = persistence::SmtpAuthMode::None;
  smtp.sender_address = "server@example.org";
  ASSERT_TRUE(persistence::save_smtp_settings(*database_, smtp));
  reissue({bob, 200, "issued", "success"});
  const auto lines = server.received();
  EXPECT_NE(std::ranges::find_if(lines, [](const std::string& line) { return line.find("bob@example.org") != std::string::npos && line.starts_with("RCPT"); }),
            lines.end());

  auto bad = call("POST", reissue_path("abc"), {}, false);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid_user_id"})");
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(mentions(recorded[0], "admin.password.reissue.mailed", "\"abc\"", "rejected")) << recorded[0];
}

TEST_F(RecoveryRoutes, WithEveryPermitTakenEachRouteAnswersAtOnce) {
  add_account("bob", 1, 0xb0);
  auto state = recovery_state_of(*new_management_state(
      std::make_shared<const features::ManagementBackend>(features::ManagementBackendParts{runtime(), lists_, {}}),
      log_, scheduler_.blocking_pool(), scheduler_.clock()));
  ASSERT_TRUE(state);
  state->permits = std::make_shared<RecoveryPermits>(0);
  auto router = std::make_shared<const http::Router>(password_recovery_routes(*state));
  http::Handler handler = [router](http::Request request) {
    request.extensions.insert(AuthenticatedAdmin{});
    return router->dispatch(std::move(request));
  };
  admin::testing::ServedHandler served(router, handler);
  const std::string bob = id_of(0xb0);
  struct Case {
    std::string method, path, body;
    bool recorded;
  };
  const Case cases[] = {
      {"GET", email_path(bob), "", false},
      {"PUT", email_path(bob), R"({"address":"bob@example.org"})", true},
      {"DELETE", email_path(bob), "", true},
      {"POST", reissue_path(bob), "", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (!c.body.empty()) headers.push_back("Content-Type: application/json");
    auto answer = admin::testing::curl_request(served.port(), c.method, c.path, c.body, headers);
    EXPECT_EQ(answer.status, 503) << c.method;
    EXPECT_EQ(answer.body, R"({"error":"password_recovery_unavailable"})");
    auto recorded = audits();
    ASSERT_EQ(recorded.size(), c.recorded ? 1u : 0u) << c.method;
    if (c.recorded) {
      EXPECT_TRUE(mentions(recorded[0], "admin.", "\"bob\"", "failure")) << recorded[0];
    }
  }
}

}  // namespace
}  // namespace brellix::admin
