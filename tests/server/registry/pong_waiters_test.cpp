// The registry's side of a ghost reclaim: pong waiters, the successor mark
// and the name claimed again after a reclaim.
#include <gtest/gtest.h>

#include "registry/session_cleanup.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

TEST(PongWaiters, AnAnsweredPingCompletesEveryWaiterAndARemovedTerminalDropsThem) {
  auto registry = SessionRegistry::create();
  auto terminal = log_in(*registry, login_of("old"));
  ASSERT_TRUE(terminal);
  auto first = registry->await_pong(terminal->key);
  auto second = registry->await_pong(terminal->key);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->try_receive().error(), runtime::OneshotError::NotReady);
  EXPECT_FALSE(registry->ping_answered(terminal->key));
  registry->mark_ping_answered(terminal->key);
  EXPECT_TRUE(registry->ping_answered(terminal->key));
  EXPECT_TRUE(first->try_receive().has_value());
  EXPECT_TRUE(second->try_receive().has_value());

  // A waiter taken later waits for the next answer; the terminal's removal drops it.
  auto later = registry->await_pong(terminal->key);
  ASSERT_TRUE(later);
  ASSERT_TRUE(registry->withdraw_terminal(terminal->key).value());
  auto removal = begin_terminal_removal(*registry, terminal->key, true, false);
  ASSERT_TRUE(removal && *removal);
  ASSERT_TRUE(detach_terminal(*registry, terminal->key, std::move(**removal)).value());
  EXPECT_EQ(later->try_receive().error(), runtime::OneshotError::SenderDropped);
  EXPECT_FALSE(registry->await_pong(terminal->key));
  EXPECT_FALSE(registry->record_successor_ports(terminal->key, 1, 2));
}

TEST(PongWaiters, TheSuccessorsPortsAreNotedAsAGhostKillMark) {
  auto registry = SessionRegistry::create();
  auto terminal = log_in(*registry, login_of("old"));
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(registry->record_successor_ports(terminal->key, 40001, 8888));
  auto mark = registry->read_terminal_close_mark(terminal->key);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->code, kCloseMarkGhostKill);
  EXPECT_EQ(mark->value >> 16, 40001u);
  EXPECT_EQ(mark->value & 0xFFFF, 8888u);
}

TEST(ReclaimedName, OnlyAFreeNameThatNobodyElseHoldsIsReservedAgain) {
  auto registry = SessionRegistry::create();
  auto holder = log_in(*registry, login_of("Taken"));
  ASSERT_TRUE(holder);
  auto nobody_else = [](std::string_view) { return false; };
  EXPECT_EQ(registry->claim_reclaimed_name("TAKEN", SessionId::random(), nobody_else).error(),
            SessionRegistryError::UsernameUnavailable);
  auto elsewhere = [](std::string_view name) { return name == "Free"; };
  EXPECT_EQ(registry->claim_reclaimed_name("Free", SessionId::random(), elsewhere).error(),
            SessionRegistryError::UsernameUnavailable);
  auto id = SessionId::random();
  auto reserved = registry->claim_reclaimed_name("Free", id, nobody_else);
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->session_id, id);
  EXPECT_EQ(registry->claim_reclaimed_name("free", SessionId::random(), nobody_else).error(),
            SessionRegistryError::UsernameUnavailable);
}

}  // namespace
}  // namespace brellix::registry
