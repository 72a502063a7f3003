// Lookups of a user's terminals and the speed copy to the other terminals.
#include "effects/multi_login.h"

#include <gtest/gtest.h>

#include "effects_fixture.h"

namespace brellix::effects {
namespace {

using testing::EffectsTest;

class MultiLogin : public EffectsTest {};

TEST_F(MultiLogin, LookupsAndSpeedCopy) {
  auto runtime = builder().build();
  auto first = log_in("multi", 1, 0, false, 64 * 1024, 3);
  auto second = log_in("multi", 1, 0, false, 64 * 1024, 3);
  auto single = log_in("single", 1);
  auto snapshot = [&](const testing::TestTerminal& t) { return **registry_->snapshot_session(t.key); };

  EXPECT_TRUE(lookup_user_terminals(runtime, std::nullopt, true).empty());
  EXPECT_EQ(lookup_user_terminals(runtime, snapshot(first), false).size(), 1u);
  EXPECT_EQ(lookup_user_terminals(runtime, snapshot(first), true).size(), 2u);
  EXPECT_TRUE(has_multiple_terminals(runtime, snapshot(first)));
  EXPECT_FALSE(has_multiple_terminals(runtime, snapshot(single)));
  EXPECT_FALSE(has_multiple_terminals(runtime, std::nullopt));
  EXPECT_EQ(list_other_terminals(runtime, first.key).size(), 1u);

  apply_speed_to_sibling_terminals(runtime, std::nullopt, first.key, 7);
  EXPECT_EQ(snapshot(second).identity().link_speed, 7);
  EXPECT_EQ(snapshot(first).identity().link_speed, 0);
}

}  // namespace
}  // namespace brellix::effects
