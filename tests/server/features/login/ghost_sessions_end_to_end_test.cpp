// The built program end to end, for what a logged-in user can do about its
// own ghost sessions: the address a login records makes the user's clones
// listable and lets the right password from that address end another
// session of the name, which is told why before its connection closes.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <string>

#include "testkit/serve_fixture.h"
#include "settings/settings_enums.h"

namespace brellix::features {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using Client = brellix::testing::ServeClient;

class ServeGhostSessionsTest : public brellix::testing::ServeFixture {
 protected:
  // Logs `client` in; false (with the frames in the failure) when refused.
  static ::testing::AssertionResult log_in(Client& client, std::string_view login) {
    client.send(2, login);
    auto frames = client.read_until([](const ClientFrame& f) { return f.type == 3 || f.type == 0; });
    if (!frames.empty() && frames.back().type == 3) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(frames);
  }
  static bool mentions(const std::vector<ClientFrame>& frames, std::string_view text) {
    return std::any_of(frames.begin(), frames.end(),
                       [&](const ClientFrame& f) { return f.payload.find(text) != std::string::npos; });
  }
};

TEST_F(ServeGhostSessionsTest, GhostFromTheOwnAddressWithTheRightPasswordEndsTheOtherSession) {
  prepare_data_root([](settings::OpenNapSettings& settings) { settings.protocol_locale = settings::ProtocolLocale::En; });
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "ghosty", "ghostpw1", 1));
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "owner", "ownerpw1", 1));
  }
  const auto log = logs_.path() / "serve.log";
  ASSERT_GT(serve(log), 0);
  ASSERT_TRUE(wait_accepting()) << brellix::testing::read_file(log);

  Client ghost(port_);
  ASSERT_TRUE(log_in(ghost, "ghosty ghostpw1 6699 \"e2e-client 1.0\" 3")) << brellix::testing::read_file(log);
  Client owner(port_);
  ASSERT_TRUE(log_in(owner, "owner ownerpw1 6700 \"e2e-client 1.0\" 3")) << brellix::testing::read_file(log);
  (void)ghost.drain(std::chrono::milliseconds(300));
  (void)owner.drain(std::chrono::milliseconds(300));

  // Both sessions come from 127.0.0.1: the clone list names the other one
  // with this server's name, and an empty 8120 ends it.
  owner.send(8120, "");
  auto clones = owner.read_until([](const ClientFrame& f) { return f.type == 8120; });
  ASSERT_FALSE(clones.empty());
  ASSERT_EQ(clones.back().type, 8120) << describe(clones);
  EXPECT_TRUE(clones.back().payload.empty());
  const auto rows = std::count_if(clones.begin(), clones.end(), [](const ClientFrame& f) {
    return f.type == 404 && f.payload == "ghosty e2e.example";
  });
  EXPECT_EQ(rows, 1) << describe(clones);

  // The right password from the same address ends the ghost session, which
  // receives its notice and then loses its connection.
  owner.send(8120, "ghosty ghostpw1");
  auto told = ghost.read_until([](const ClientFrame& f) { return f.payload == "killed by owner: ghosting"; });
  ASSERT_FALSE(told.empty()) << brellix::testing::read_file(log);
  EXPECT_EQ(told.back().type, 404) << describe(told);
  EXPECT_EQ(told.back().payload, "killed by owner: ghosting") << describe(told) << brellix::testing::read_file(log);
  EXPECT_THROW((void)ghost.drain(std::chrono::seconds(5)), boost::system::system_error);
  EXPECT_FALSE(mentions(owner.drain(std::chrono::milliseconds(300)), "permission denied"));

  // The name is free again for a new login.
  Client again(port_);
  EXPECT_TRUE(log_in(again, "ghosty ghostpw1 6701 \"e2e-client 1.0\" 3")) << brellix::testing::read_file(log);
}

}  // namespace
}  // namespace brellix::features
