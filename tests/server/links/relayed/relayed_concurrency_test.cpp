// Relayed jobs of two links at once against one local user and one channel
// while local users join it, and concurrent account statements (8020) of
// one account from both links. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/registration.h"
#include "relayed_fixture.h"
#include "testkit/wait.h"

namespace brellix::links::relayed::testing {
namespace {

using Kind = LinkOriginKind;
using Out = LinkHandlerOutcome;

constexpr std::int32_t kOtherRoute = 9;
constexpr std::uint64_t kOtherGeneration = 12;

class RelayedConcurrencyTest : public RelayedHandlerTest {
 protected:
  void SetUp() override {
    RelayedHandlerTest::SetUp();
    reset_links();
    peers_.push_back(synchronized_link("peer", kRoute, kGeneration));
    peers_.push_back(synchronized_link("other", kOtherRoute, kOtherGeneration));
    accept_remote_users();
  }

  Out handle_from(std::int32_t route, std::uint64_t generation, std::uint16_t type, const std::string& payload) {
    auto outcome = scheduler_.block_on(handler_->handle_message(
        LinkMessageOrigin{Kind::Direct, 0, route, generation},
        protocol::Message{type, protocol::SharedBytes::copy_of(payload)}));
    return outcome ? *outcome : Out::Fatal;
  }

  std::vector<LinkOutboundReceiver> peers_;
};

TEST_F(RelayedConcurrencyTest, TwoLinksSpeakToOneUserAndOneChannelWhileLocalUsersJoin) {
  constexpr int kRounds = 40;
  channels::LinkedChannelDefinition definition{1, "#Room", "t", std::nullopt, channels::kModeRegistered, 50, false};
  ASSERT_TRUE(channels::install_registered_channel(lists_.channel, 1, definition));
  auto alice = member("alice", 1);
  enter(alice, "#Room");
  remote("far_a", 1, {"#room"});
  remote("far_b", 1, {"#room"}, kOtherRoute, kOtherGeneration);
  std::vector<DatabaseTerminal> joiners;
  for (int i = 0; i < 8; ++i) joiners.push_back(member("joiner" + std::to_string(i), 1));
  drain_database(alice);

  std::atomic<int> refused{0};
  auto speak = [&](std::int32_t route, std::uint64_t generation, const std::string& nick) {
    for (int i = 0; i < kRounds; ++i) {
      if (handle_from(route, generation, 402, nick + " #Room room" + std::to_string(i)) != Out::Handled) ++refused;
      if (handle_from(route, generation, 205, nick + " alice private" + std::to_string(i)) != Out::NotPassedOn) {
        ++refused;
      }
    }
  };
  std::thread a(speak, kRoute, kGeneration, "far_a");
  std::thread b(speak, kOtherRoute, kOtherGeneration, "far_b");
  for (auto& joiner : joiners) enter(joiner, "#Room");
  a.join();
  b.join();
  EXPECT_EQ(refused.load(), 0);

  // alice heard every line once, each link's in its own order.
  int room = 0;
  int private_lines = 0;
  std::map<std::string, int> next_room{{"far_a", 0}, {"far_b", 0}};
  // Deliveries queued by the last jobs may still be on their way.
  std::vector<DatabaseFrame> frames;
  auto lines = [&] {
    return std::count_if(frames.begin(), frames.end(), [](const DatabaseFrame& frame) {
      return frame.payload.find(" room") != std::string::npos || frame.payload.find(" private") != std::string::npos;
    });
  };
  (void)brellix::testing::wait_until(
      [&] {
        auto more = drain_database(alice);
        frames.insert(frames.end(), more.begin(), more.end());
        return lines() >= 4 * kRounds;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
  for (const auto& frame : frames) {
    for (const std::string nick : {"far_a", "far_b"}) {
      if (frame.payload.find(nick + " room") != std::string::npos) {
        ++room;
        EXPECT_NE(frame.payload.find("room" + std::to_string(next_room[nick]++)), std::string::npos)
            << frame.payload;
      }
    }
    if (frame.payload.find(" private") != std::string::npos) ++private_lines;
  }
  EXPECT_EQ(room, 2 * kRounds);
  EXPECT_EQ(private_lines, 2 * kRounds);
  for (auto& joiner : joiners) EXPECT_TRUE(in_channel(joiner, "#Room"));
}

TEST_F(RelayedConcurrencyTest, ConcurrentStatementsOfOneAccountKeepTheNewest) {
  auto statement = [](int stamp) {
    return "shared " + persistence::slavanap_encode_password("pw" + std::to_string(stamp)) + " 1 3 4 0 " +
           std::to_string(stamp) + " 0";
  };
  std::atomic<int> refused{0};
  auto send = [&](std::int32_t route, std::uint64_t generation, int first) {
    for (int stamp = first; stamp <= 8; stamp += 2) {
      if (handle_from(route, generation, 8020, statement(stamp)) == Out::Refused) ++refused;
    }
  };
  std::thread a(send, kRoute, kGeneration, 1);
  std::thread b(send, kOtherRoute, kOtherGeneration, 2);
  a.join();
  b.join();
  EXPECT_EQ(refused.load(), 0);
  auto newest = persistence::match_link_credential(*database_, "shared", persistence::slavanap_encode_password("pw8"));
  ASSERT_TRUE(newest);
  EXPECT_TRUE(*newest);
  auto found = persistence::find_registered_user_by_key(*database_, registry::name_key("shared"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->level, 1);
}

}  // namespace
}  // namespace brellix::links::relayed::testing
