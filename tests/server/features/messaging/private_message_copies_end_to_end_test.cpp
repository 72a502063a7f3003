// The built program over real TCP: a user logged in on several terminals
// sees his own private messages on the others, each copy in the form its
// terminal asked for at the connection's capability exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit/serve_fixture.h"

namespace brellix::features {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using brellix::testing::ServeClient;

class ServePrivateMessageCopiesTest : public brellix::testing::ServeFixture {};

// The copies are the frames a private message leaves on a terminal of its
// sender: 205 or 9320, nothing else the server sends them here.
std::vector<ClientFrame> copies_among(const std::vector<ClientFrame>& frames) {
  std::vector<ClientFrame> copies;
  for (const auto& frame : frames) {
    if (frame.type == 205 || frame.type == 9320) copies.push_back(frame);
  }
  return copies;
}

// Three terminals of "multi", one of which was granted 9320 before its
// login. A private message to "bob", written "BOB", reaches bob once and
// each other terminal once: the 9320 one with the name as typed, the plain
// one as a 205 with bob's registered name. The sender gets no copy.
TEST_F(ServePrivateMessageCopiesTest, EachOtherTerminalGetsTheCopyItsCapabilityAsks) {
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.multi_login_enabled = true;
    settings.protocol_locale = settings::ProtocolLocale::En;
  });
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "multi", "multipass1", 1));
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "bob", "bobpass1", 1));
  }
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  ServeClient bob(port_);
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6700 \"e2e-client 1.0\" 3"));
  ServeClient sending(port_);
  ASSERT_TRUE(logged_in(sending, "multi multipass1 6701 \"e2e-client 1.0\" 3"));
  ServeClient plain(port_);
  ASSERT_TRUE(logged_in(plain, "multi multipass1 6702 \"e2e-client 1.0\" 3"));
  ServeClient capable(port_);
  capable.send(9200, "1 9320");
  const auto granted = capable.read_type(9201);
  ASSERT_TRUE(granted) << server_log();
  EXPECT_EQ(granted->payload, "1 9320");
  ASSERT_TRUE(logged_in(capable, "multi multipass1 6703 \"e2e-client 1.0\" 3"));
  for (ServeClient* client : {&bob, &sending, &plain, &capable}) (void)client->drain(std::chrono::milliseconds(300));

  sending.send(205, "BOB hello there");
  const auto to_bob = bob.read_type(205);
  ASSERT_TRUE(to_bob) << server_log();
  EXPECT_EQ(to_bob->payload, "multi hello there");

  const auto on_plain = copies_among(plain.drain(std::chrono::milliseconds(500)));
  ASSERT_EQ(on_plain.size(), 1u) << describe(on_plain);
  EXPECT_EQ(on_plain[0].type, 205);
  EXPECT_EQ(on_plain[0].payload, "bob hello there");
  const auto on_capable = copies_among(capable.drain(std::chrono::milliseconds(500)));
  ASSERT_EQ(on_capable.size(), 1u) << describe(on_capable);
  EXPECT_EQ(on_capable[0].type, 9320);
  EXPECT_EQ(on_capable[0].payload, "BOB hello there");
  EXPECT_TRUE(copies_among(sending.drain(std::chrono::milliseconds(300))).empty());
  EXPECT_TRUE(copies_among(bob.drain(std::chrono::milliseconds(100))).empty());

  stop_server(server);
}

}  // namespace
}  // namespace brellix::features
