// Set user level: the check order with its refusal texts, the protections of
// users attached to linked servers, the re-checks after waiting, the store
// write, the live changes, the notice, the reply line and the relay.
#include "features/moderation/set_user_level.h"

#include <gtest/gtest.h>

#include "features/command/operation_steps.h"
#include "testkit/operation_fixture.h"

namespace brellix::features {
namespace {

using testing::Broadcast;
using testing::drain_runtime;
using testing::OperationTest;
using testing::ReceivedFrame;

class SetUserLevel : public OperationTest {
 protected:
  PrivilegedOutcome set(const testing::RuntimeTerminal* actor, std::string name, registry::UserLevel level,
                     std::string_view payload) {
    auto command = command_from(actor, std::move(name), level, 606, payload);
    return run(set_user_level(std::move(command), false));
  }
};

TEST_F(SetUserLevel, RefusalsInCheckOrder) {
  auto user = log_in("user", 1);
  auto mod = log_in("mod", 2);
  auto admin = log_in("admin", 3);
  auto other_mod = log_in("othermod", 2);
  struct Case {
    const testing::RuntimeTerminal* actor;
    std::string name;
    registry::UserLevel level;
    std::string_view payload;
    std::string reply;
  };
  const Case cases[] = {
      {&user, "user", 1, "mod 0", "permission denied"},
      {&mod, "mod", 2, "", "wrong number of arguments"},
      {&mod, "mod", 2, "user \x81", "wrong number of arguments"},
      {&mod, "mod", 2, "user mod", "Invalid user level: mod"},
      {&mod, "mod", 2, "user moderator", "permission denied"},
      {&admin, "admin", 3, "user admin", "permission denied"},
      {&mod, "mod", 2, "othermod 1", "permission denied"},
      {&mod, "mod", 2, "nobody 1", "No such user"},
  };
  for (const auto& c : cases) {
    auto outcome = set(c.actor, c.name, c.level, c.payload);
    EXPECT_EQ(outcome.code, OutcomeCode::Refused) << c.payload;
    EXPECT_EQ(testing::split_runtime_frames(outcome.replies), (std::vector<ReceivedFrame>{{404, c.reply}})) << c.payload;
  }
  EXPECT_TRUE(live_->calls.empty());
  EXPECT_TRUE(reply_lines().empty());
  (void)other_mod;
}

TEST_F(SetUserLevel, OnlineUserWithoutAccountIsRegisteredAndEveryoneIsTold) {
  install_relay();
  auto target = log_in("Leechy", 0);
  auto mod = log_in("mod", 2);
  auto watcher = log_in("watcher", 3);
  auto outcome = set(&mod, "mod", 2, "leechy user");
  EXPECT_EQ(outcome.code, OutcomeCode::Completed);
  EXPECT_TRUE(outcome.replies.empty());

  auto stored = account("leechy");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->level, 1);
  EXPECT_EQ(stored->username, "Leechy");
  EXPECT_EQ(live_->calls, (std::vector<std::string>{"refresh 1 0->1", "terminal 1", "project 1"}));
  EXPECT_EQ(reply_lines(), (std::vector<std::string>{"leechy"}));
  EXPECT_EQ(relay_->broadcasts, (std::vector<Broadcast>{{606, "mod", "leechy user", false}}));
  auto notice = ReceivedFrame{404, "mod set leechy's user level to User (1)."};
  EXPECT_EQ(drain_runtime(watcher), (std::vector<ReceivedFrame>{notice}));
  EXPECT_EQ(drain_runtime(mod), (std::vector<ReceivedFrame>{notice}));
  EXPECT_TRUE(drain_runtime(target).empty());
}

TEST_F(SetUserLevel, OfflineAccountChangesAgainstTheStoredLevel) {
  add_account("sleeper", 1, 1);
  auto admin = log_in("admin", 4);
  EXPECT_EQ(set(&admin, "admin", 4, "sleeper 3").code, OutcomeCode::Completed);
  EXPECT_EQ(account("sleeper")->level, 3);
  EXPECT_TRUE(live_->calls.empty());
  // An account above the actor is refused with nothing written.
  add_account("boss", 4, 2);
  EXPECT_EQ(set(&admin, "admin", 4, "boss 1").code, OutcomeCode::Refused);
  EXPECT_EQ(account("boss")->level, 4);
}

TEST_F(SetUserLevel, LinkAttachedTargetsAreProtected) {
  install_relay();
  relay_->attached = {{"FARADMIN", "hub.example", "HubConsole"}};
  add_account("faradmin", 3, 3);
  auto elite = log_in("elite", 4);
  auto lowered = set(&elite, "elite", 4, "faradmin user");
  EXPECT_EQ(testing::split_runtime_frames(lowered.replies),
            (std::vector<ReceivedFrame>{{404,
                                         "Permission denied. Admin faradmin is attached to server hub.example. Only "
                                         "HubConsole can change his level or nuke him."}}));
  EXPECT_EQ(account("faradmin")->level, 3);
  // Elite is not refused by the first protection, and Admin by the second.
  auto console = set(nullptr, "Console-ab12cd34", 5, "faradmin elite");
  EXPECT_EQ(console.code, OutcomeCode::Completed);
  EXPECT_EQ(account("faradmin")->level, 4);
  auto to_admin = set(nullptr, "Console-ab12cd34", 5, "faradmin 3");
  EXPECT_EQ(to_admin.code, OutcomeCode::Refused);
  EXPECT_EQ(account("faradmin")->level, 4);
}

TEST_F(SetUserLevel, RelayedCommandSkipsProtectionReplyLineAndRelay) {
  install_relay();
  relay_->attached = {{"faradmin", "hub.example", "HubConsole"}};
  add_account("faradmin", 3, 3);
  registry::RemoteUserRecord remote;
  remote.nick = "linkop";
  remote.level = 4;
  remote.link_generation = 9;
  remote.route_id = 1;
  ASSERT_TRUE(remote_users_->register_remote_user(remote));
  auto command = command_from(nullptr, "linkop", 4, 606, "faradmin 1");
  command.actor_origin = registry::OwningLink{9, 1};
  auto outcome = run(set_user_level(std::move(command), false));
  EXPECT_EQ(outcome.code, OutcomeCode::Completed);
  EXPECT_EQ(account("faradmin")->level, 1);
  EXPECT_EQ(relay_->list_calls, 0);
  EXPECT_TRUE(relay_->broadcasts.empty());
  EXPECT_TRUE(reply_lines().empty());
}

TEST_F(SetUserLevel, WaitsAreFollowedByRechecks) {
  install_relay();
  add_account("sleeper", 1, 1);
  auto mod = log_in("mod", 3);
  // The actor logs out while the links are asked.
  relay_->during_list = [&] { (void)registry_->withdraw_terminal(mod.key); };
  EXPECT_EQ(set(&mod, "mod", 3, "sleeper 2").code, OutcomeCode::Failed);
  EXPECT_EQ(account("sleeper")->level, 1);

  // The target goes away meanwhile.
  auto admin = log_in("admin", 4);
  auto target = log_in("target", 1);
  relay_->during_list = [&] { (void)registry_->withdraw_terminal(target.key); };
  EXPECT_EQ(set(&admin, "admin", 4, "target 2").code, OutcomeCode::Failed);
  EXPECT_FALSE(account("target"));
  EXPECT_TRUE(live_->calls.empty());
}

TEST_F(SetUserLevel, LiveFailures) {
  auto admin = log_in("admin", 4);
  auto target = log_in("target", 1);
  // A failed channel refresh costs its frames, not the level change.
  live_->fail_refresh = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set(&admin, "admin", 4, "target 2").code, OutcomeCode::Completed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_SET_USER_LEVEL_DEGRADED channel-visibility\n");
  EXPECT_EQ(account("target")->level, 2);

  live_->fail_refresh = false;
  live_->fail_projection = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set(&admin, "admin", 4, "target 3").code, OutcomeCode::Completed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SET_USER_LEVEL_DEGRADED channel-member-level-projection\n");
  EXPECT_EQ(account("target")->level, 3);
  (void)target;
}

TEST_F(SetUserLevel, AdministrationEntry) {
  add_account("sleeper", 1, 1);
  auto watcher = log_in("watcher", 2);
  EXPECT_TRUE(run(set_user_level_for_admin(runtime(), "sleeper", 3)));
  EXPECT_EQ(account("sleeper")->level, 3);
  EXPECT_EQ(drain_runtime(watcher),
            (std::vector<ReceivedFrame>{{404, "Console-ab12cd34 set sleeper's user level to Admin (3)."}}));
  EXPECT_EQ(run(set_user_level_for_admin(runtime(), "nobody", 1)).error(), AdminActionError::Rejected);
  EXPECT_EQ(run(set_user_level_for_admin(runtime(), "a\"b", 1)).error(), AdminActionError::Rejected);
  set_console_name("");
  EXPECT_EQ(run(set_user_level_for_admin(runtime(), "sleeper", 1)).error(), AdminActionError::Unavailable);
}

TEST(QuoteField, Table) {
  EXPECT_EQ(quote_field_if_spaced(""), "\"\"");
  EXPECT_EQ(quote_field_if_spaced(" \t"), "\"\"");
  EXPECT_EQ(quote_field_if_spaced("a b"), "\"a b\"");
  EXPECT_EQ(quote_field_if_spaced("ab"), "ab");
}

}  // namespace
}  // namespace brellix::features
