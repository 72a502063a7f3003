// Unregister and its administration entry.
#include "features/accounts/unregister_user.h"

#include <gtest/gtest.h>

#include "testkit/operation_fixture.h"

namespace brellix::features {
namespace {

using testing::Broadcast;
using testing::drain_runtime;
using testing::OperationTest;
using testing::ReceivedFrame;
using testing::RuntimeTerminal;

class Unregister : public OperationTest {
 protected:
  PrivilegedOutcome unregister(const RuntimeTerminal* actor, std::string name, registry::UserLevel level,
                               std::string_view payload) {
    auto command = command_from(actor, std::move(name), level, 8124, payload);
    command.runtime.server_alias = "hub";
    return run(unregister_user(std::move(command)));
  }
};

TEST_F(Unregister, Refusals) {
  auto user = log_in("user", 1);
  auto mod = log_in("mod", 2);
  auto admin = log_in("admin", 3);
  add_account("regmod", 2, 1);
  struct Case {
    const RuntimeTerminal* actor;
    std::string name;
    registry::UserLevel level;
    std::string_view payload;
    std::vector<ReceivedFrame> reply;
  };
  const std::vector<Case> cases = {
      {&user, "user", 1, "x", {{404, "[hub] unregister failed: permission denied"}}},
      {&mod, "mod", 2, "admin", {{404, "[hub] unregister failed: permission denied"}}},
      {&mod, "mod", 2, "regmod", {{404, "permission denied"}}},
      {&mod, "mod", 2, "", {{404, "Invalid arguments"}}},
      {&mod, "mod", 2, "nobody", {}},
      {nullptr, "Console-ab12cd34", 5, "", {}},
  };
  for (const auto& c : cases) {
    auto outcome = unregister(c.actor, c.name, c.level, c.payload);
    EXPECT_EQ(outcome.code, OutcomeCode::Refused) << c.payload;
    EXPECT_EQ(testing::split_runtime_frames(outcome.replies), c.reply) << c.payload;
  }
  EXPECT_TRUE(account("regmod"));
  (void)admin;
}

TEST_F(Unregister, RemovesAccountAndLiveState) {
  install_relay();
  add_account("member", 1, 3);
  auto member = log_in("member", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto mod = log_in("mod", 2);
  EXPECT_EQ(unregister(&mod, "mod", 2, "member left us").code, OutcomeCode::Completed);
  EXPECT_FALSE(account("member"));
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"unregistered by 2"}));
  EXPECT_EQ(relay_->broadcasts, (std::vector<Broadcast>{{8124, "mod", "member left us", false}}));
  EXPECT_EQ(drain_runtime(mod), (std::vector<ReceivedFrame>{{404, "mod unregistered member's account: left us"}}));
  (void)member;

  // Online without an account: the live state is still cleared.
  live_->calls.clear();
  auto guest = log_in("guest", 1);
  EXPECT_EQ(unregister(&mod, "mod", 2, "guest").code, OutcomeCode::Completed);
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"unregistered by 2"}));
  (void)guest;
}

TEST_F(Unregister, ByAccountId) {
  add_account("member", 1, 3);
  add_account("root", 5, 4);
  persistence::Blob member_id(16, 0), root_id(16, 0), unknown(16, 0);
  member_id[0] = root_id[0] = 0x42;
  member_id[15] = 3;
  root_id[15] = 4;
  unknown[15] = 99;
  EXPECT_TRUE(run(unregister_account_by_id(runtime(), member_id)));
  EXPECT_FALSE(account("member"));
  EXPECT_EQ(run(unregister_account_by_id(runtime(), unknown)).error(), AdminActionError::NotFound);
  EXPECT_EQ(run(unregister_account_by_id(runtime(), root_id)).error(), AdminActionError::Rejected);
}

}  // namespace
}  // namespace brellix::features
