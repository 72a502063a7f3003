// The built program end to end, for the notice an operator reads when a
// login is refused because only registered users may log in: the client
// text the refused client sent, its version included.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testkit/serve_fixture.h"
#include "settings/settings_enums.h"

namespace brellix::features {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using Client = brellix::testing::ServeClient;

class ServeUnregisteredLoginNoticeTest : public brellix::testing::ServeFixture {};

TEST_F(ServeUnregisteredLoginNoticeTest, TheModeratorReadsTheClientSoftwareAndItsVersion) {
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.protocol_locale = settings::ProtocolLocale::En;
    settings.allow_unregistered = false;
    // Each refusal would keep the address out of the next login.
    settings.reconnect_cooldown_enabled = false;
  });
  if (HasFatalFailure()) return;
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  Client boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  (void)boss.drain(std::chrono::milliseconds(300));

  struct NoticeCase {
    std::string login;
    std::string client_info;
  };
  const NoticeCase cases[] = {
      {"drifter pw 6800 \"WireCheck 1.0\" 3", "WireCheck 1.0"},
      {"roamer pw 6801 \"WireCheck  2.5 beta\" 3", "WireCheck 2.5 beta"},
      {"walker pw 6802 WireCheck 3", "WireCheck"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.login);
    Client refused(port_);
    refused.send(2, item.login);
    auto answer = refused.read_until(brellix::testing::is_login_answer);
    ASSERT_FALSE(answer.empty()) << server_log();
    EXPECT_EQ(answer.back().type, 0) << describe(answer);
    const std::string name = item.login.substr(0, item.login.find(' '));
    const std::string notice = "[e2e.example] Unregistered login rejected: username=" + name +
                               " / IP=127.0.0.1 / client=" + item.client_info +
                               " / reason=Only registered users are allowed to login";
    auto told = boss.read_until([](const ClientFrame& f) {
      return f.type == 404 && f.payload.find("Unregistered login rejected") != std::string::npos;
    });
    ASSERT_FALSE(told.empty()) << server_log();
    EXPECT_EQ(told.back().payload, notice) << describe(told);
  }
  stop_server(server);
}

}  // namespace
}  // namespace brellix::features
