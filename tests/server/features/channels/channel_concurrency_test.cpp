// Concurrent joins and kicks of one channel, run from several threads at
// once (the ThreadSanitizer build checks the locking).
#include <gtest/gtest.h>

#include <thread>

#include "features/channels/channel_entry.h"
#include "features/channels/channel_kick.h"
#include "testkit/channels_fixture.h"

namespace brellix::features {
namespace {

class ChannelConcurrencyTest : public testing::ChannelsTest {};

TEST_F(ChannelConcurrencyTest, JoinsAndKicksOfOneChannelAtOnce) {
  auto mod = member("mod", registry::kLevelModerator);
  enter(mod, "room");
  constexpr int kUsers = 8;
  std::vector<testing::DatabaseTerminal> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(member("user" + std::to_string(i), registry::kLevelUser));
  ChannelEntryServices entry{lists_, &scheduler_.blocking_pool(), {}};
  KickServices kicks{lists_, &scheduler_.blocking_pool()};

  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      auto snapshot = registry_->snapshot_session(users[i].key);
      ASSERT_TRUE(snapshot && *snapshot);
      for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(run(join_channel_for_session(runtime(), entry, **snapshot, "room", ChannelJoinOrigin::Client)));
        KickRequest request;
        request.actor = mod.key;
        request.actor_level = registry::kLevelModerator;
        request.actor_nick = "mod";
        request.channel = "room";
        request.target = "user" + std::to_string(i);
        auto outcome = run(kick_channel_member(runtime(), kicks, std::move(request)));
        ASSERT_TRUE(outcome);
        outcome->deliveries.flush();
      }
      EXPECT_TRUE(run(join_channel_for_session(runtime(), entry, **snapshot, "room", ChannelJoinOrigin::Client)));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& user : users) EXPECT_TRUE(in_channel(user, "room"));
  EXPECT_TRUE(in_channel(mod, "room"));
}

}  // namespace
}  // namespace brellix::features
