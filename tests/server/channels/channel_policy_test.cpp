#include "channels/channel_policy.h"

#include <gtest/gtest.h>

#include "channel_db_fixture.h"

namespace brellix::channels {
namespace {

using testing::ChannelDatabaseTest;
using ChannelPolicyTest = ChannelDatabaseTest;

TEST_F(ChannelPolicyTest, FreshDatabaseHasTheDefaults) {
  auto policy = load_channel_runtime_policy(database_);
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, (ChannelRuntimePolicy{1, false, 10, 100, 8192, true, 1000}));
}

TEST_F(ChannelPolicyTest, UpdateChecksRangesAndRevision) {
  struct Case {
    std::uint8_t per_user;
    std::uint16_t total;
    std::uint16_t bytes;
    bool accepted;
  };
  const Case cases[] = {{15, 1023, 1, true}, {16, 100, 10, false}, {10, 1024, 10, false},
                        {10, 100, 0, false}, {0, 0, 65535, true}};
  std::uint64_t revision = 1;
  for (const auto& c : cases) {
    auto updated = update_channel_runtime_policy(database_, revision, true, c.per_user, c.total, c.bytes);
    ASSERT_EQ(updated.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(updated.error(), ChannelErrorKind::InvalidChannelPolicy);
      continue;
    }
    EXPECT_EQ(*updated, (ChannelRuntimePolicy{static_cast<std::int64_t>(revision + 1), true, c.per_user, c.total,
                                              c.bytes, true, 1000}));
    EXPECT_EQ(*load_channel_runtime_policy(database_), *updated);
    ++revision;
  }
  EXPECT_EQ(update_channel_runtime_policy(database_, 1, false, 1, 1, 1).error(),
            ChannelErrorKind::RevisionConflict);
  EXPECT_EQ(update_channel_runtime_policy(database_, UINT64_MAX, false, 1, 1, 1).error(),
            ChannelErrorKind::RevisionOverflow);
}

TEST_F(ChannelPolicyTest, UpdateKeepsTheAnonymousValues) {
  execute("UPDATE channel_runtime_policy SET anonymous_leech_identity = 0, anonymous_user_cap = 50");
  auto updated = update_channel_runtime_policy(database_, 1, false, 3, 4, 5);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->anonymous_leech_identity);
  EXPECT_EQ(updated->anonymous_user_cap, 50);
}

TEST_F(ChannelPolicyTest, MissingRowIsAnInvalidPolicy) {
  execute("DELETE FROM channel_runtime_policy");
  EXPECT_EQ(load_channel_runtime_policy(database_).error(), ChannelErrorKind::InvalidChannelPolicy);
}

TEST(LiveChannelPolicyTest, AdoptsOnlyPoliciesThatAreNotOlder) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  LiveChannelPolicy live(ChannelRuntimePolicy{5, false, 10, 100, 8192, true, 1000}, flag);
  ASSERT_TRUE(adopt_newer_channel_policy(live, {5, false, 10, 100, 100, false, 20}));
  EXPECT_EQ(live.max_channel_public_bytes(), 100);  // same revision re-applies
  EXPECT_EQ(live.anonymous_user_cap(), 20);
  EXPECT_FALSE(flag->load());
  ASSERT_TRUE(adopt_newer_channel_policy(live, {4, false, 10, 100, 7, true, 30}));
  EXPECT_EQ(live.max_channel_public_bytes(), 100);  // older: nothing changes
  EXPECT_FALSE(live.anonymous_leech_identity());
  ASSERT_TRUE(adopt_newer_channel_policy(live, {9, false, 10, 100, 7, true, 30}));
  EXPECT_EQ(live.max_channel_public_bytes(), 7);
  // The held revision is now 9: a policy of revision 8 is older.
  ASSERT_TRUE(adopt_newer_channel_policy(live, {8, false, 10, 100, 1, true, 30}));
  EXPECT_EQ(live.max_channel_public_bytes(), 7);
}

}  // namespace
}  // namespace brellix::channels
