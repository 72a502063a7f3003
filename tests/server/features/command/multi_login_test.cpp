// Lookups of a user's terminals, the speed copy to the other terminals, and
// the rechecks that close a user's other terminals after a moderation step.
#include "features/command/multi_login.h"

#include <functional>

#include <gtest/gtest.h>

#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

using testing::drain_runtime;
using testing::EffectsTest;
using testing::ReceivedFrame;

class MultiLogin : public EffectsTest {};

TEST_F(MultiLogin, LookupsAndSpeedCopy) {
  auto runtime = delivered(builder());
  auto first = log_in("multi", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto second = log_in("multi", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto snapshot = [&](const testing::RuntimeTerminal& t) { return **registry_->snapshot_session(t.key); };

  EXPECT_TRUE(lookup_user_terminals(runtime, std::nullopt, true).empty());
  EXPECT_EQ(lookup_user_terminals(runtime, snapshot(first), false).size(), 1u);
  EXPECT_EQ(lookup_user_terminals(runtime, snapshot(first), true).size(), 2u);
  EXPECT_EQ(list_other_terminals(runtime, first.key).size(), 1u);

  apply_speed_to_sibling_terminals(runtime, std::nullopt, first.key, 7);
  EXPECT_EQ(snapshot(second).identity().link_speed, 7);
  EXPECT_EQ(snapshot(first).identity().link_speed, 0);
}

// Each variant re-reads the listed terminals and closes those its filter
// admits: the kill only those at the checked level, the nuke, the server
// kill and the ghost a sibling of another level too.
TEST_F(MultiLogin, RechecksCloseTheTerminalsTheirVariantSelects) {
  auto runtime = delivered(builder());
  using Recheck = std::function<void(const std::vector<registry::SessionSnapshot>&)>;
  struct Case {
    std::string nick;
    Recheck recheck;
    std::string text;
    registry::UserLevel other_level;
    bool closes_other;
  };
  const Case cases[] = {
      {"killed", [&](const auto& list) { recheck_user_terminals(runtime, list, false, 1); }, "You were killed.", 0,
       false},
      {"nuked", [&](const auto& list) { recheck_user_terminals_after_nuke(runtime, list, false); }, "You were nuked.",
       0, true},
      {"served", [&](const auto& list) { recheck_user_terminals_after_server_kill(runtime, list, false, "hub"); },
       "You were killed by server hub.", 0, true},
      {"ghosted", [&](const auto& list) { recheck_user_terminals_after_ghost(runtime, list, false, "op"); },
       "killed by op: ghosting", 0, true},
  };
  std::uint8_t account = 20;
  for (const auto& c : cases) {
    auto user = log_in(c.nick, 1, 0, protocol::Encoding::Cp932, 64 * 1024, account);
    auto other = log_in(c.nick, c.other_level, 0, protocol::Encoding::Cp932, 64 * 1024, account);
    ++account;
    std::vector<registry::SessionSnapshot> listed{**registry_->snapshot_session(user.key),
                                                  **registry_->snapshot_session(other.key)};
    c.recheck(listed);
    const std::vector<ReceivedFrame> told{{404, c.text}};
    EXPECT_EQ(drain_runtime(user), told) << c.nick;
    EXPECT_EQ(drain_runtime(other), c.closes_other ? told : std::vector<ReceivedFrame>{}) << c.nick;
  }
}

// A terminal that logged out after the listing is skipped without a word.
TEST_F(MultiLogin, RecheckSkipsATerminalGoneSinceTheListing) {
  auto runtime = delivered(builder());
  auto first = log_in("left", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 30);
  auto second = log_in("left", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 30);
  std::vector<registry::SessionSnapshot> listed{**registry_->snapshot_session(first.key),
                                                **registry_->snapshot_session(second.key)};
  ASSERT_TRUE(registry_->withdraw_terminal(first.key));
  recheck_user_terminals_after_nuke(runtime, listed, false);
  EXPECT_TRUE(drain_runtime(first).empty());
  EXPECT_EQ(drain_runtime(second), (std::vector<ReceivedFrame>{{404, "You were nuked."}}));
}

}  // namespace
}  // namespace brellix::features
