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

}  // namespace
}  // namespace brellix::texts
