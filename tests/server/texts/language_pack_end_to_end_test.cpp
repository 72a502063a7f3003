// The configured language pack over the built program: the pack named in
// the settings (blanks around the name are trimmed) is installed at start,
// its texts replace the built-in ones whatever the protocol language, and an
// entry whose placeholders differ from the built-in text is skipped and
// reported.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::texts {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using Client = brellix::testing::ServeClient;

class ServeLanguagePackTest : public brellix::testing::ServeFixture {};

TEST_F(ServeLanguagePackTest, TheConfiguredPackSpeaksToClientsAndReportsWhatItSkips) {
  prepare_data_root([](settings::OpenNapSettings& s) {
    s.protocol_locale = settings::ProtocolLocale::JaJp;
    s.protocol_language_name = " mine ";
  });
  if (HasFatalFailure()) return;
  std::filesystem::create_directories(root_ / "languages");
  std::ofstream(root_ / "languages" / "mine.lng", std::ios::binary)
      << "\xEF\xBB\xBF; a pack of two entries\r\n"
         "[Users]\r\n"
         "BROWSE_FAILED = nobody of that name here\r\n"
         "[Main]\r\n"
         "INVALID_COMMAND = broken {nothing}\r\n";

  const auto log = logs_.path() / "serve.log";
  log_ = log;
  const int server = serve(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  // The pack is installed just after the listener starts.
  (void)brellix::testing::wait_until(
      [&] { return server_log().find("BRELLIX_PROTOCOL_LANGUAGE installed=") != std::string::npos; },
      std::chrono::seconds(15), std::chrono::milliseconds(50));

  Client boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  boss.send(211, "nobody");
  auto answer = boss.read_until(
      [](const ClientFrame& f) { return f.type == 404 && f.payload.find("nobody") != std::string::npos; });
  ASSERT_FALSE(answer.empty()) << server_log();
  EXPECT_EQ(answer.back().payload, "nobody of that name here") << describe(answer);

  stop_server(server);
  const std::string lines = server_log();
  EXPECT_NE(lines.find("BRELLIX_PROTOCOL_LANGUAGE installed=1"), std::string::npos) << lines;
  EXPECT_NE(lines.find("BRELLIX_PROTOCOL_LANGUAGE_SKIPPED section=Main variable=INVALID_COMMAND "
                       "reason=placeholder_mismatch"),
            std::string::npos)
      << lines;
}

// The built-in Japanese texts reach a CP932 session in CP932, also the
// replies that the redirect, cycle and anonymous message commands take from
// the catalogue: each was once written in UTF-8 and read as mojibake.
TEST_F(ServeLanguagePackTest, CataloguedRepliesReachAJapaneseSessionInCp932) {
  prepare_data_root([](settings::OpenNapSettings& s) { s.protocol_locale = settings::ProtocolLocale::JaJp; });
  if (HasFatalFailure()) return;
  const auto log = logs_.path() / "serve.log";
  log_ = log;
  const int server = serve(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  Client boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  ASSERT_TRUE(brellix::testing::registered(boss, "alice alicepass1"));
  Client alice(port_);
  ASSERT_TRUE(logged_in(alice, "alice alicepass1 6699 \"e2e-client 1.0\" 7"));
  (void)boss.drain(std::chrono::milliseconds(300));
  (void)alice.drain(std::chrono::milliseconds(300));

  // "引数の数が正しくありません" and "権限がありません" in CP932.
  const std::string wrong_count =
      "\x88\xF8\x90\x94\x82\xCC\x90\x94\x82\xAA\x90\xB3\x82\xB5\x82\xAD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1";
  const std::string denied = "\x8C\xA0\x8C\xC0\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1";
  struct Case {
    Client* sender;
    std::uint16_t type;
    std::string payload;
    std::string reply;
  };
  const Case cases[] = {
      {&boss, 821, "alice", wrong_count},
      {&boss, 822, "alice", wrong_count},
      {&alice, 8121, "boss hello", denied},
      {&alice, 821, "boss 127.0.0.1 8888", denied},
  };
  for (const auto& c : cases) {
    c.sender->send(c.type, c.payload);
    auto answer = c.sender->read_until([](const ClientFrame& f) { return f.type == 404; });
    ASSERT_FALSE(answer.empty()) << c.type << " " << c.payload << "\n" << server_log();
    EXPECT_EQ(answer.back().payload, c.reply) << c.type << " " << c.payload << "\n" << describe(answer);
  }
  stop_server(server);
}

}  // namespace
}  // namespace brellix::texts
