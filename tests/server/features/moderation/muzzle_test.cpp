// Muzzle, unmuzzle and toggle.
#include "features/moderation/muzzle.h"

#include <gtest/gtest.h>

#include "testkit/operation_fixture.h"

namespace brellix::features {
namespace {

using testing::Broadcast;
using testing::drain_runtime;
using testing::OperationTest;
using testing::ReceivedFrame;
using testing::RuntimeTerminal;

class Muzzle : public OperationTest {
 protected:
  MuzzleOutcome muzzle(const RuntimeTerminal* actor, std::string name, registry::UserLevel level, std::uint16_t type,
                       std::string_view payload) {
    return run(muzzle_user(command_from(actor, std::move(name), level, type, payload)));
  }
  std::int64_t state_bits(std::string_view name) { return account(name)->state_bits; }
};

TEST_F(Muzzle, RefusalsAndLevelRule) {
  auto mod = log_in("mod", 2);
  auto other = log_in("othermod", 2);
  next_login_muzzled_ = true;
  auto admin = log_in("loudadmin", 3);
  auto quiet = log_in("quiet", 1);
  next_login_muzzled_ = false;
  add_account("sleeper", 1, 1);
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string reply;
  };
  const Case cases[] = {
      {622, "othermod", "permission denied"},
      {622, "", "wrong number of arguments"},
      {622, "quiet", "Already muzzled"},
      {623, "sleeper", "Not muzzled"},
      {8108, "nobody", "No such user"},
      {622, "nobody", "No such user"},
  };
  for (const auto& c : cases) {
    auto result = muzzle(&mod, "mod", 2, c.type, c.payload);
    EXPECT_EQ(result.outcome.code, OutcomeCode::Refused) << c.payload;
    EXPECT_EQ(testing::split_runtime_frames(result.outcome.replies), (std::vector<ReceivedFrame>{{404, c.reply}}))
        << c.payload;
  }
  EXPECT_TRUE(live_->calls.empty());
  // Unmuzzling has no level rule.
  auto unmuzzled = muzzle(&mod, "mod", 2, 623, "loudadmin");
  EXPECT_EQ(unmuzzled.outcome.code, OutcomeCode::Completed);
  EXPECT_FALSE(unmuzzled.muzzled);
  EXPECT_EQ(drain_runtime(admin), (std::vector<ReceivedFrame>{{404, "loudadmin was unmuzzled by mod"},
                                                    {404, "You were unmuzzled."}}));
  (void)other;
  (void)quiet;
}

TEST_F(Muzzle, OnlineUserOnEveryTerminalAndInTheAccount) {
  install_relay();
  add_account("loud", 1, 5);
  auto first = log_in("loud", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 5);
  auto second = log_in("loud", 1, 0, protocol::Encoding::Utf8, 64 * 1024, 5);
  auto mod = log_in("mod", 2);
  auto result = muzzle(&mod, "mod", 2, 622, "loud too many caps");
  EXPECT_EQ(result.outcome.code, OutcomeCode::Completed);
  EXPECT_TRUE(result.muzzled);
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"muzzle on"}));
  EXPECT_EQ(state_bits("loud") & 1, 1);
  EXPECT_EQ(drain_runtime(first), (std::vector<ReceivedFrame>{{404, "You were muzzled: too many caps"}}));
  EXPECT_EQ(drain_runtime(second), (std::vector<ReceivedFrame>{{404, "You were muzzled: too many caps"}}));
  EXPECT_EQ(drain_runtime(mod), (std::vector<ReceivedFrame>{{404, "loud was muzzled by mod : too many caps"}}));
  EXPECT_EQ(relay_->broadcasts, (std::vector<Broadcast>{{622, "mod", "loud too many caps", false}}));
  EXPECT_EQ(reply_lines(), (std::vector<std::string>{"loud"}));
}

TEST_F(Muzzle, OfflineRegisteredUserOnlyInTheAccount) {
  install_relay();
  add_account("sleeper", 1, 1);
  auto mod = log_in("mod", 2);
  EXPECT_EQ(muzzle(&mod, "mod", 2, 622, "sleeper").outcome.code, OutcomeCode::Completed);
  EXPECT_EQ(state_bits("sleeper") & 1, 1);
  EXPECT_TRUE(live_->calls.empty());
  EXPECT_EQ(drain_runtime(mod), (std::vector<ReceivedFrame>{{404, "sleeper was muzzled by mod"}}));
  EXPECT_EQ(relay_->broadcasts, (std::vector<Broadcast>{{622, "mod", "sleeper", false}}));
}

TEST_F(Muzzle, ToggleOfAFloodMuteUnmuzzlesAndClearsIt) {
  auto target = log_in("flooder", 1);
  auto mod = log_in("mod", 2);
  live_->muted = true;
  auto result = muzzle(&mod, "mod", 2, 8108, "flooder");
  EXPECT_EQ(result.outcome.code, OutcomeCode::Completed);
  EXPECT_FALSE(result.muzzled);
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"clear mutes"}));
  EXPECT_EQ(drain_runtime(target), (std::vector<ReceivedFrame>{{404, "You were unmuzzled."}}));
}

TEST_F(Muzzle, AdministrationToggle) {
  auto target = log_in("target", 1);
  auto console = log_in("Console-ab12cd34", 5);
  auto muzzled = run(toggle_muzzle(runtime(), "target"));
  ASSERT_TRUE(muzzled);
  EXPECT_TRUE(*muzzled);
  EXPECT_EQ(run(toggle_muzzle(runtime(), "Console-ab12cd34")).error(), AdminActionError::Rejected);
  EXPECT_EQ(run(toggle_muzzle(runtime(), "a\"b")).error(), AdminActionError::Rejected);
  (void)target;
  (void)console;
}

}  // namespace
}  // namespace brellix::features
