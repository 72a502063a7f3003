// The language of the texts clients receive, set through the administration
// API of the built program: the built-in English texts from the next login
// on, and no save of a language pack the server could not install.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_settings_fixture.h"

namespace brellix::testing {
namespace {

constexpr std::string_view kPath = "/api/v1/admin/settings/protocol-language";

class ServeProtocolLanguageTest : public ServeSettingsFixture {
 protected:
  // The refusal an unregistered name meets on this server.
  std::string unregistered_refusal(const std::string& name) {
    ServeClient ghost(port_);
    ghost.send(2, name + " ghostpass1 6699 \"e2e-client 1.0\" 7");
    auto answer = ghost.read_until(is_login_answer);
    EXPECT_FALSE(answer.empty());
    if (answer.empty()) return {};
    EXPECT_EQ(answer.back().type, 0) << describe(answer);
    return answer.back().payload;
  }
};

TEST_F(ServeProtocolLanguageTest, EnglishTextsReachTheNextLogin) {
  // Two refused logins in a row from one address: no cooldown between them.
  prepare_data_root([](settings::OpenNapSettings& s) { s.reconnect_cooldown_enabled = false; });
  ASSERT_FALSE(HasFatalFailure());
  log_ = logs_.path() / "serve.log";
  ASSERT_GT(serve(), 0);
  ASSERT_TRUE(connects(admin_port_)) << server_log();
  const std::string english_refusal = "Only registered users are allowed to login";
  EXPECT_NE(unregistered_refusal("ghost"), english_refusal);  // the first-run language is Japanese
  EXPECT_EQ(get(kPath)["locale"], "ja-JP");

  // No pack "en" is installed: saving its name would change no text.
  auto refused = replace(kPath, R"({"name":"en"})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(refused.body, R"({"error":"invalid_protocol_language_name"})");
  EXPECT_EQ(get(kPath)["name"], "");

  auto saved = replace(kPath, R"({"name":"","locale":"en"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(nlohmann::json::parse(saved.body)["locale"], "en") << saved.body;

  EXPECT_EQ(unregistered_refusal("phantom"), english_refusal);
  ServeClient boss(port_);
  boss.send(2, "boss bosspass1 6699 \"e2e-client 1.0\" 7");
  const auto greeting = boss.read_greeting();
  const std::string level_notice = "Server e2e.example set your user level to Elite (4).";
  EXPECT_TRUE(std::any_of(greeting.begin(), greeting.end(),
                          [&](const ClientFrame& f) { return f.payload == level_notice; }))
      << describe(greeting);
}

}  // namespace
}  // namespace brellix::testing
