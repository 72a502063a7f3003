// The language of the texts clients receive, set through the administration
// API of the built program: the built-in English texts from the next login
// on, also in the notices of link events and the mail of a password reissue,
// and no save of a language pack the server could not install.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/admin/admin_http_support.h"
#include "support/text_codec.h"
#include "testkit/scripted_smtp.h"
#include "testkit/serve_nodes.h"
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

// An operator logged in while the texts were Japanese hears of a link
// refused after the switch in English.
TEST_F(ServeProtocolLanguageTest, LinkNoticesFollowTheSwitch) {
  ASSERT_GT(serve_fresh_root(), 0);
  ServeClient boss(port_);
  boss.send(2, "boss bosspass1 6699 \"e2e-client 1.0\" 7");
  (void)boss.read_greeting();
  auto saved = replace(kPath, R"({"name":"","locale":"en"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  {
    ScriptedLinkPeer peer(port_);
    EXPECT_FALSE(peer.log_in("stranger.test", 9999, "Brellix Server 1.1.6"));
  }
  // Every notice queued before the whois answer arrives before it.
  std::vector<ClientFrame> told;
  const auto heard = [&] {
    boss.send(603, "boss");
    auto frames = boss.read_until([](const ClientFrame& f) { return f.type == 604; }, std::chrono::seconds(5));
    told.insert(told.end(), frames.begin(), frames.end());
    return std::any_of(frames.begin(), frames.end(), [](const ClientFrame& f) {
      return f.type == 404 && f.payload == "Server stranger.test (127.0.0.1) tried to link: not in list.";
    });
  };
  EXPECT_TRUE(wait_until(heard, kDefaultWaitBound, kRequestPollInterval)) << describe(told) << server_log();
}

// A password reissued by mail before and after the switch: each mail is
// written in the language the server has when it goes out.
TEST_F(ServeProtocolLanguageTest, ReissueMailFollowsTheSwitch) {
  ASSERT_GT(serve_fresh_root(), 0);
  const std::string json =
      "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\nContent-Type: application/json\r\n";
  const auto listed = get("/api/v1/admin/users/registered?filter=boss");
  ASSERT_EQ(listed["rows"].size(), 1u) << listed.dump();
  const std::string users = "/api/v1/admin/users/" + listed["rows"][0]["id"].get<std::string>();
  const auto addressed =
      admin::testing::ask(admin_port_, "PUT", users + "/recovery-email", json, R"({"address":"boss@example.org"})");
  ASSERT_EQ(addressed.status, 200u) << addressed.body;
  // The subject line of one reissue's mail, through an SMTP peer of its own
  // (the peer serves one connection).
  auto mailed_subject = [&]() -> std::string {
    ScriptedSmtpServer smtp("220 localhost ESMTP", {{"DATA", "354 go on"}});
    const auto stored = admin::testing::ask(
        admin_port_, "PUT", "/api/v1/admin/settings/smtp", json,
        R"({"host":"127.0.0.1","port":)" + std::to_string(smtp.port()) +
            R"(,"transportSecurity":"none","authMode":"none","senderAddress":"server@example.org"})");
    EXPECT_EQ(stored.status, 200u) << stored.body;
    const auto issued = admin::testing::ask(admin_port_, "POST", users + "/password-reissue", json, "");
    EXPECT_EQ(issued.body, R"({"result":"issued"})") << issued.status << server_log();
    for (const auto& line : smtp.received()) {
      if (line.starts_with("Subject: ")) return line;
    }
    return {};
  };
  const std::string japanese = "パスワード再設定のお知らせ";
  const std::string encoded = support::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(japanese.data()),
                                                      japanese.size()));
  EXPECT_EQ(mailed_subject(), "Subject: =?UTF-8?B?" + encoded + "?=");
  auto saved = replace(kPath, R"({"name":"","locale":"en"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(mailed_subject(), "Subject: Password reset notice");
}

// Channels made while the texts were Japanese: a topic and a message of the
// day still as the server wrote them follow the switch to English, in the
// store and for the next member who joins; what the operator wrote stays.
// A channel made after the switch starts in English at once.
TEST_F(ServeProtocolLanguageTest, UntouchedChannelTextsFollowTheSwitch) {
  ASSERT_GT(serve_fresh_root(), 0);
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n";
  const std::string json = origin + "Content-Type: application/json\r\n";
  auto make = [&](const std::string& name, const std::string& topic) {
    const auto made = admin::testing::ask(admin_port_, "POST", "/api/v1/admin/channels/registered", json,
                                          R"({"name":")" + name + R"(","topic":")" + topic +
                                              R"(","private":false,"minLevel":"user"})");
    EXPECT_EQ(made.status, 201u) << made.body << server_log();
  };
  auto channel = [&](const std::string& name) {
    const auto page = get("/api/v1/admin/channels?limit=100");
    for (const auto& row : page["rows"]) {
      if (row["name"] == name) return row;
    }
    ADD_FAILURE() << "no channel " << name << " in " << page.dump();
    return nlohmann::json::object();
  };
  make("lobby", "");
  make("ours", "Our own topic");
  const auto edited = admin::testing::ask(admin_port_, "PUT", "/api/v1/admin/channels/ours/motd", json,
                                          R"({"motd":"Be kind."})");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  ASSERT_EQ(channel("lobby")["topic"], "lobbyチャンネルへようこそ。");
  ASSERT_NE(channel("lobby")["motd"].get<std::string>().find("lobbyチャンネルへようこそ。"), std::string::npos);

  auto saved = replace(kPath, R"({"name":"","locale":"en"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const auto lobby = channel("lobby");
  EXPECT_EQ(lobby["topic"], "Welcome to the lobby channel.");
  EXPECT_EQ(lobby["motd"],
            "; \n; this is motd for channel lobby\n; format is same as in 'motd' file.\n"
            "; double-quotes are not allowed here\n; \nWelcome to the lobby channel.\n"
            "Type \">help\" for list of built-in commands.");
  const auto ours = channel("ours");
  EXPECT_EQ(ours["topic"], "Our own topic");
  EXPECT_EQ(ours["motd"], "Be kind.");
  make("later", "");
  EXPECT_EQ(channel("later")["topic"], "Welcome to the later channel.");

  // The member who joins sees the English topic.
  ServeClient boss(port_);
  boss.send(2, "boss bosspass1 6699 \"e2e-client 1.0\" 7");
  (void)boss.read_greeting();
  boss.send(400, "lobby");
  const auto joined = boss.read_until([](const ClientFrame& f) { return f.type == 410; });
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(joined.back().payload, "lobby Welcome to the lobby channel.") << describe(joined);
}

}  // namespace
}  // namespace brellix::testing
