// Kill and nuke: refusals, the last notice to every terminal of the target,
// the wallop and record, the relay, and the re-checks after waiting.
#include "features/moderation/kill.h"

#include <gtest/gtest.h>

#include "features/command/operation_steps.h"
#include "testkit/operation_fixture.h"

namespace brellix::features {
namespace {

using testing::Broadcast;
using testing::drain_runtime;
using testing::OperationTest;
using testing::ReceivedFrame;
using testing::RuntimeTerminal;

bool close_requested(RuntimeTerminal& terminal) { return terminal.close_requests.borrow(); }

class Kill : public OperationTest {
 protected:
  PrivilegedOutcome kill(const RuntimeTerminal* actor, std::string name, registry::UserLevel level, std::string_view payload) {
    return run(kill_user(command_from(actor, std::move(name), level, 610, payload)));
  }
  PrivilegedOutcome nuke(const RuntimeTerminal* actor, std::string name, registry::UserLevel level, std::string_view payload) {
    return run(nuke_user(command_from(actor, std::move(name), level, 611, payload)));
  }
};

TEST_F(Kill, Refusals) {
  auto user = log_in("user", 1);
  auto mod = log_in("mod", 2);
  auto other = log_in("other", 2);
  auto elite = log_in("elite", 4);
  install_relay();
  relay_->attached = {{"ELITE", "hub", "HubConsole"}};
  struct Case {
    const RuntimeTerminal* actor;
    std::string name;
    registry::UserLevel level;
    std::string_view payload;
    std::string reply;
  };
  const Case cases[] = {
      {&user, "user", 1, "mod", "permission denied"},
      {&mod, "mod", 2, "", "wrong number of arguments"},
      {&mod, "mod", 2, "Ghost", "user Ghost is not online"},
      {&mod, "mod", 2, "other", "permission denied"},
      {&mod, "mod", 2, "mod", "permission denied"},
      {nullptr, "Console-ab12cd34", 5, "elite", "permission denied"},
  };
  for (const auto& c : cases) {
    auto outcome = kill(c.actor, c.name, c.level, c.payload);
    EXPECT_EQ(outcome.code, OutcomeCode::Refused) << c.payload;
    EXPECT_EQ(testing::split_runtime_frames(outcome.replies), (std::vector<ReceivedFrame>{{404, c.reply}})) << c.payload;
  }
  EXPECT_FALSE(close_requested(elite));
  EXPECT_TRUE(drain_runtime(elite).empty());
  EXPECT_TRUE(relay_->broadcasts.empty());
}

TEST_F(Kill, EveryTerminalAtTheLevelIsClosedWithItsNotice) {
  install_relay();
  auto first = log_in("multi", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 7);
  auto second = log_in("multi", 1, 0, protocol::Encoding::Utf8, 64 * 1024, 7);
  auto third = log_in("multi", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 7);
  auto mod = log_in("mod", 2);
  auto outcome = kill(&mod, "mod", 2, "multi flooding the channel");
  EXPECT_EQ(outcome.code, OutcomeCode::Completed);
  EXPECT_TRUE(outcome.replies.empty());
  for (auto* terminal : {&first, &second, &third}) {
    EXPECT_EQ(drain_runtime(*terminal), (std::vector<ReceivedFrame>{{404, "You were killed."}}));
  }
  EXPECT_EQ(drain_runtime(mod), (std::vector<ReceivedFrame>{{404, "mod killed multi: flooding the channel"}}));
  EXPECT_EQ(relay_->broadcasts, (std::vector<Broadcast>{{610, "mod", "multi flooding the channel", false}}));
}

TEST_F(Kill, FullQueueStillClosesAndWritesTheLine) {
  // A budget of 64 bytes holds one slot, which the first frame takes.
  auto target = log_in("target", 1, 0, protocol::Encoding::Cp932, 64);
  auto snapshot = registry_->snapshot_session(target.key);
  ASSERT_TRUE(snapshot && *snapshot);
  auto permit = registry::try_reserve_outbound((*snapshot)->egress);
  ASSERT_TRUE(permit);
  auto mod = log_in("mod", 2);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kill(&mod, "mod", 2, "target").code, OutcomeCode::Completed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_USER_KILL_DEGRADED target-notice\n");
  EXPECT_TRUE(close_requested(target));
  EXPECT_EQ(drain_runtime(mod), (std::vector<ReceivedFrame>{{404, "mod killed target: "}}));
}

TEST_F(Kill, RemoteTargetIsOnlyRelayed) {
  registry::RemoteUserRecord remote;
  remote.nick = "faraway";
  remote.level = 1;
  remote.link_generation = 3;
  ASSERT_TRUE(remote_users_->register_remote_user(remote));
  auto op = log_in("op", 3);
  EXPECT_EQ(kill(nullptr, "Console-ab12cd34", 5, "faraway bye").code, OutcomeCode::Completed);
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "Console-ab12cd34 killed faraway: bye"}}));
  install_relay();
  EXPECT_EQ(kill(nullptr, "Console-ab12cd34", 5, "faraway").code, OutcomeCode::Completed);
  EXPECT_EQ(relay_->broadcasts, (std::vector<Broadcast>{{610, "Console-ab12cd34", "faraway", true}}));
}

TEST_F(Kill, TargetRelevelledOrActorGoneMeanwhile) {
  install_relay();
  auto elite = log_in("elite", 4);
  // The actor goes away while the links are asked: nothing happens.
  auto console_name = std::string("Console-ab12cd34");
  relay_->during_list = [&] { set_console_name("Console-new"); };
  EXPECT_EQ(kill(nullptr, console_name, 5, "elite").code, OutcomeCode::Failed);
  EXPECT_FALSE(close_requested(elite));
  EXPECT_TRUE(drain_runtime(elite).empty());
  EXPECT_TRUE(relay_->broadcasts.empty());
}

TEST_F(Kill, NukeRefusalsReplyOnlyToSessions) {
  add_account("regmod", 2, 1);
  auto online_mod = log_in("onlinemod", 2);
  auto mod = log_in("mod", 2);
  auto user = log_in("user", 1);
  struct Case {
    const RuntimeTerminal* actor;
    std::string name;
    registry::UserLevel level;
    std::string_view payload;
    std::vector<ReceivedFrame> reply;
  };
  const std::vector<Case> cases = {
      {&user, "user", 1, "x", {{404, "[hub] nuke failed: permission denied"}}},
      {&mod, "mod", 2, "onlinemod", {{404, "[hub] nuke failed: permission denied"}}},
      {&mod, "mod", 2, "regmod", {{404, "permission denied"}}},
      {&mod, "mod", 2, "nobody", {}},
      {nullptr, "Console-ab12cd34", 2, "x", {}},
  };
  for (const auto& c : cases) {
    auto command = command_from(c.actor, c.name, c.level, 611, c.payload);
    command.runtime.server_alias = "hub";
    auto outcome = run(nuke_user(std::move(command)));
    EXPECT_EQ(outcome.code, OutcomeCode::Refused) << c.payload;
    EXPECT_EQ(testing::split_runtime_frames(outcome.replies), c.reply) << c.payload;
  }
  EXPECT_TRUE(account("regmod"));
  EXPECT_TRUE(drain_runtime(online_mod).empty());
}

TEST_F(Kill, NukeDisconnectsAndRemovesTheRegistration) {
  install_relay();
  add_account("victim", 1, 9);
  auto first = log_in("victim", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 9);
  auto second = log_in("victim", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 9);
  auto admin = log_in("admin", 3);
  EXPECT_EQ(nuke(&admin, "admin", 3, "victim spam").code, OutcomeCode::Completed);
  EXPECT_EQ(drain_runtime(first), (std::vector<ReceivedFrame>{{404, "You were nuked."}}));
  EXPECT_EQ(drain_runtime(second), (std::vector<ReceivedFrame>{{404, "You were nuked."}}));
  EXPECT_FALSE(account("victim"));
  EXPECT_EQ(drain_runtime(admin), (std::vector<ReceivedFrame>{{404, "admin nuked victim's account: spam"}}));
  EXPECT_EQ(relay_->broadcasts, (std::vector<Broadcast>{{611, "admin", "victim spam", false}}));

  // Offline and registered: relayed for a session actor, not for the console.
  relay_->broadcasts.clear();
  add_account("sleeper", 1, 10);
  add_account("sleeper2", 1, 11);
  EXPECT_EQ(nuke(&admin, "admin", 3, "sleeper").code, OutcomeCode::Completed);
  EXPECT_EQ(nuke(nullptr, "Console-ab12cd34", 5, "sleeper2").code, OutcomeCode::Completed);
  EXPECT_EQ(relay_->broadcasts, (std::vector<Broadcast>{{611, "admin", "sleeper", false}}));
  EXPECT_FALSE(account("sleeper2"));
}

TEST_F(Kill, NukeProtectsLinkAttachedAdminsFromSessionsOnly) {
  install_relay();
  relay_->attached = {{"Boss", "hub.example", "HubConsole"}};
  add_account("boss", 3, 4);
  auto elite = log_in("elite", 4);
  auto refused = nuke(&elite, "elite", 4, "boss");
  EXPECT_EQ(testing::split_runtime_frames(refused.replies),
            (std::vector<ReceivedFrame>{{404,
                                         "Permission denied. Admin boss is attached to server hub.example. Only "
                                         "HubConsole can change his level or nuke him."}}));
  EXPECT_TRUE(account("boss"));
  EXPECT_EQ(nuke(nullptr, "Console-ab12cd34", 5, "boss").code, OutcomeCode::Completed);
  EXPECT_FALSE(account("boss"));
}

TEST(CommandReason, FromTheSecondField) {
  EXPECT_EQ(command_reason(protocol::SharedBytes::copy_of("bob too loud"), protocol::Encoding::Cp932), "too loud");
  EXPECT_EQ(command_reason(protocol::SharedBytes::copy_of("bob \"quoted reason\""), protocol::Encoding::Cp932), "quoted reason");
  EXPECT_EQ(command_reason(protocol::SharedBytes::copy_of("bob"), protocol::Encoding::Cp932), "");
  EXPECT_EQ(command_reason(protocol::SharedBytes::copy_of("bob \x81"), protocol::Encoding::Cp932), "");
}

}  // namespace
}  // namespace brellix::features
