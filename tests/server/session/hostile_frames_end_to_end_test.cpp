// Hostile frames against the built program: an Elite's malformed or
// unstorable 753 (alter password) and a user's 640 (direct browse) each get
// their answer, and the server goes on serving the same clients afterwards.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "testkit/serve_fixture.h"

namespace brellix::session {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using Client = brellix::testing::ServeClient;

class ServeHostileFramesTest : public brellix::testing::ServeFixture {
 protected:
  static void log_in(Client& client, std::string_view login, const std::filesystem::path& log) {
    client.send(2, login);
    auto accepted = client.read_until([](const ClientFrame& f) { return f.type == 3 || f.type == 0; });
    ASSERT_FALSE(accepted.empty()) << brellix::testing::read_file(log);
    ASSERT_EQ(accepted.back().type, 3) << describe(accepted) << brellix::testing::read_file(log);
  }
  bool alive(int pid) { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

TEST_F(ServeHostileFramesTest, MalformedAlterPasswordAndDirectBrowseLeaveTheServerServing) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  const auto log = logs_.path() / "serve.log";
  const int server = serve(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << brellix::testing::read_file(log);

  Client boss(port_);
  log_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7", log);
  if (HasFatalFailure()) return;
  // The Elite hears of each registration once the account is stored.
  ASSERT_TRUE(registered(boss, "WireUser wirepass1"));
  ASSERT_TRUE(registered(boss, "wren wrenpass1"));

  struct Case {
    std::string_view what;
    std::string payload;
  };
  const Case cases[] = {
      {"empty payload", ""},
      {"target without a password", "WireUser"},
      {"control byte", std::string("WireUser pass\x01word")},
      {"1,025 bytes", "WireUser " + std::string(1025, 'p')},
  };
  // The argument-error text in the server's protocol language, Japanese in
  // CP932: "引数の数が正しくありません".
  const std::string refusal =
      "\x88\xF8\x90\x94\x82\xCC\x90\x94\x82\xAA\x90\xB3\x82\xB5\x82\xAD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1";
  for (const auto& c : cases) {
    boss.send(753, c.payload);
    auto answer = boss.read_until([&](const ClientFrame& f) { return f.type == 404 && f.payload == refusal; });
    ASSERT_FALSE(answer.empty()) << c.what << "\n" << brellix::testing::read_file(log);
    EXPECT_EQ(answer.back().payload, refusal) << c.what << "\n" << describe(answer);
    ASSERT_TRUE(alive(server)) << c.what << "\n" << brellix::testing::read_file(log);
  }

  // A plain user browses the Elite directly; whatever the answer, the
  // server stays up and both clients are still served.
  Client wren(port_);
  log_in(wren, "wren wrenpass1 6700 \"e2e-client 1.0\" 3", log);
  if (HasFatalFailure()) return;
  wren.send(640, "boss");
  boss.send(640, "WireUser");
  (void)wren.drain(std::chrono::milliseconds(500));
  ASSERT_TRUE(alive(server)) << brellix::testing::read_file(log);

  for (Client* client : {&boss, &wren}) {
    client->send(400, "#lobby");
    auto joined = client->read_until([](const ClientFrame& f) { return f.type == 405; });
    ASSERT_FALSE(joined.empty()) << brellix::testing::read_file(log);
    EXPECT_EQ(joined.back().type, 405) << describe(joined);
  }

  // The password that the refused frames carried was never stored: the
  // registered password still logs in.
  Client wire(port_);
  log_in(wire, "WireUser wirepass1 6701 \"e2e-client 1.0\" 3", log);
}

}  // namespace
}  // namespace brellix::session
