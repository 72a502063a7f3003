// Administration actions on an online user, and the cloak effects behind
// the cloak toggle.
#include "features/administration/admin_user_actions.h"

#include <gtest/gtest.h>

#include "features/moderation/cloak.h"
#include "testkit/operation_fixture.h"

namespace brellix::features {
namespace {

using testing::Broadcast;
using testing::drain_runtime;
using testing::OperationTest;
using testing::ReceivedFrame;

class AdminUserActions : public OperationTest {
 protected:
  AdminUserActionResult act(AdminUserActionKind kind, std::string nick, std::uint8_t level = 0) {
    return run(apply_admin_user_action(runtime(), AdminUserAction{kind, level}, std::move(nick)));
  }
};

TEST_F(AdminUserActions, NotOnlineIsNotFoundBeforeAnyCheck) {
  for (auto kind : {AdminUserActionKind::Kill, AdminUserActionKind::ToggleMuzzle, AdminUserActionKind::ToggleCloak,
                    AdminUserActionKind::SetLevel, AdminUserActionKind::Nuke, AdminUserActionKind::Register}) {
    EXPECT_EQ(act(kind, "absent").error(), AdminActionError::NotFound);
  }
}

TEST_F(AdminUserActions, KillUsesTheRegisteredSpellingAndAnEmptyReason) {
  auto target = log_in("Target", 1);
  auto op = log_in("op", 2);
  EXPECT_TRUE(act(AdminUserActionKind::Kill, "TARGET"));
  EXPECT_EQ(drain_runtime(target), (std::vector<ReceivedFrame>{{404, "You were killed."}}));
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "Console-ab12cd34 killed Target: "}}));
}

TEST_F(AdminUserActions, KillOfALinkAttachedEliteIsRejected) {
  install_relay();
  relay_->attached = {{"elite", "hub", "HubConsole"}};
  auto elite = log_in("Elite1", 4);
  auto other = log_in("Elite2", 4);
  relay_->attached = {{"elite1", "hub", "HubConsole"}};
  EXPECT_EQ(act(AdminUserActionKind::Kill, "elite1").error(), AdminActionError::Rejected);
  EXPECT_TRUE(act(AdminUserActionKind::Kill, "elite2"));
  (void)elite;
  (void)other;
}

TEST_F(AdminUserActions, TogglesAnswerTheNewState) {
  install_relay();
  auto target = log_in("target", 2);
  auto op = log_in("op", 2);
  auto user = log_in("user", 1);
  // Only an operator can be cloaked.
  EXPECT_EQ(act(AdminUserActionKind::ToggleCloak, "user").error(), AdminActionError::Rejected);
  auto muzzled = act(AdminUserActionKind::ToggleMuzzle, "target");
  ASSERT_TRUE(muzzled);
  EXPECT_EQ(*muzzled, std::optional<bool>(true));
  (void)drain_runtime(target);
  (void)drain_runtime(op);

  auto cloaked = act(AdminUserActionKind::ToggleCloak, "target");
  ASSERT_TRUE(cloaked);
  EXPECT_EQ(*cloaked, std::optional<bool>(true));
  EXPECT_EQ(drain_runtime(target), (std::vector<ReceivedFrame>{{404, "target has cloaked"}, {404, "You are now cloaked."}}));
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "target has cloaked"}}));
  EXPECT_EQ(live_->calls.back(), "channels cloak on");
  auto uncloaked = act(AdminUserActionKind::ToggleCloak, "target");
  ASSERT_TRUE(uncloaked);
  EXPECT_EQ(*uncloaked, std::optional<bool>(false));
  EXPECT_EQ(drain_runtime(target), (std::vector<ReceivedFrame>{{404, "target has uncloaked"},
                                                     {404, "You are no longer cloaked."}}));
  (void)user;
}

TEST_F(AdminUserActions, SetLevelAndRegister) {
  auto target = log_in("target", 1);
  EXPECT_TRUE(act(AdminUserActionKind::Register, "target"));
  EXPECT_EQ(account("target")->level, 1);
  EXPECT_TRUE(act(AdminUserActionKind::SetLevel, "target", 3));
  EXPECT_EQ(account("target")->level, 3);
  EXPECT_EQ(act(AdminUserActionKind::Register, "target").error(), AdminActionError::Rejected);
  (void)target;
}

TEST_F(AdminUserActions, CloakOfARemoteUserIsRefused) {
  registry::RemoteUserRecord remote;
  remote.nick = "far";
  ASSERT_TRUE(remote_users_->register_remote_user(remote));
  EXPECT_EQ(cloak_user(runtime(), scheduler_.executor(), "far"), CloakResult::Refused);
  EXPECT_EQ(cloak_user(runtime(), scheduler_.executor(), "nobody"), CloakResult::NotOnline);
}

}  // namespace
}  // namespace brellix::features
