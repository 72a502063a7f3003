// What operators of linked servers do here: the actor checks of forwarded
// operator commands, kills and level changes against the target's rank,
// registrations, the privileged broadcasts' level rule and the filename
// block rules behind their sync switch.
#include <gtest/gtest.h>

#include <algorithm>

#include "features/moderation/linked_commands.h"
#include "features/moderation/linked_operator_commands.h"
#include "persistence/accounts/filename_blocklist.h"
#include "testkit/linked_rules_fixture.h"

namespace brellix::features::testing {
namespace {

class LinkedOperatorCommandsTest : public LinkedRulesTest {
 protected:
  void SetUp() override {
    LinkedRulesTest::SetUp();
    remote("far_mod", 2);
    remote("far_admin", 3);
    remote("far_user", 1);
  }
  bool password_verifies(std::string_view name, std::string_view password) {
    auto verified = run(login_auth_->verify_account_password(name, password));
    return verified && *verified;
  }
  Out command(std::uint16_t type, std::string_view payload) {
    return apply(run_relayed_operator_command, Kind::Wrapped, type, payload);
  }
};

TEST_F(LinkedOperatorCommandsTest, ActorChecksAndTheBroadcastsLevelRule) {
  remote("other_mod", 2, {}, 8);
  remote("stale_mod", 2, {}, kRoute, 10);
  struct Case {
    Step step;
    std::uint16_t type;
    std::string_view payload;
    Out expected;
    std::string_view line;  // a line the job writes; empty: none of this subsystem
  };
  const Case cases[] = {
      {run_relayed_operator_command, 610, "far_user target", Out::Handled, ""},
      {run_relayed_operator_command, 610, "ghost target", Out::Fatal, ""},
      {run_relayed_operator_command, 610, "FAR_MOD target", Out::Fatal, ""},
      {run_relayed_operator_command, 610, "far_mod ", Out::Fatal, ""},
      {run_relayed_operator_command, 610, "far_mod", Out::Fatal, ""},
      {run_relayed_operator_command, 610, "other_mod target", Out::Fatal, ""},
      {run_relayed_operator_command, 610, "stale_mod target", Out::Fatal, ""},
      {run_relayed_operator_command, 610, "\x81 target", Out::Refused, ""},
      {run_relayed_operator_command, 10200, "far_mod", Out::Fatal, ""},
      {apply_relayed_broadcast, 628, "far_mod hello all", Out::Handled,
       "BRELLIX_LINK_PRIVILEGED_BROADCAST_DROPPED error_id=insufficient-level message_type=628 origin=7 generation=11"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(apply(c.step, Kind::Wrapped, c.type, c.payload), c.expected) << c.type << " \"" << c.payload << "\"";
    const auto lines = ::testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_EQ(lines.find("BRELLIX_LINK_"), std::string::npos) << c.type << ": " << lines;
    } else {
      EXPECT_NE(lines.find(c.line), std::string::npos) << c.type << ": " << lines;
    }
  }
}

TEST_F(LinkedOperatorCommandsTest, KillAndLevelChangeActOnlyForAnOperatorAboveTheTarget) {
  auto bob = log_in("bob", 1);
  auto boss = log_in("boss", 3);

  EXPECT_EQ(command(610, "far_user bob go"), Out::Handled);
  EXPECT_EQ(command(610, "far_mod boss go"), Out::Handled);
  EXPECT_FALSE(bob.outbound.try_receive());
  EXPECT_FALSE(boss.outbound.try_receive());

  EXPECT_EQ(command(610, "far_mod bob \"be nice\""), Out::Handled);
  EXPECT_TRUE(bob.outbound.try_receive());  // the notice that closes the terminal

  // A Moderator may not raise anybody to its own level; an Admin may.
  auto carol = log_in("carol", 1);
  EXPECT_EQ(command(606, "far_mod carol moderator"), Out::Handled);
  EXPECT_EQ(command(606, "far_admin carol"), Out::Handled);  // no level word
  EXPECT_EQ(std::count(live_->calls.begin(), live_->calls.end(), "terminal 2"), 0);
  EXPECT_EQ(command(606, "far_admin carol moderator"), Out::Handled);
  EXPECT_EQ(std::count(live_->calls.begin(), live_->calls.end(), "terminal 2"), 1);
}

TEST_F(LinkedOperatorCommandsTest, RegistrationTravelsOnOnlyWhenMadeHere) {
  EXPECT_EQ(command(10200, "far_mod newbie secret1"), Out::Handled);
  EXPECT_TRUE(password_verifies("newbie", "secret1"));
  EXPECT_EQ(command(10200, "far_mod newbie other22"), Out::NotPassedOn);  // exists already
  EXPECT_TRUE(password_verifies("newbie", "secret1"));
  EXPECT_EQ(command(10200, "far_user plain secret1"), Out::Handled);  // below Moderator
  EXPECT_FALSE(password_verifies("plain", "secret1"));
}

TEST_F(LinkedOperatorCommandsTest, FilenameBlockRulesFollowTheSyncSwitch) {
  auto blocks = persistence::empty_filename_block_list(*database_);
  settings::LinkSettings not_syncing;
  not_syncing.sync_blocks = false;
  auto link_settings =
      std::make_shared<runtime::WatchSender<settings::LinkSettings>>(runtime::make_watch(not_syncing).first);
  auto with_blocks = context();
  with_blocks.filename_blocks = blocks;
  with_blocks.link_settings = link_settings;
  use(std::move(with_blocks));
  auto rules = [&] {
    auto state = blocks.state->lock();
    std::vector<std::string> texts;
    for (const auto& rule : (*state)->rules) texts.push_back(rule.text);
    return texts;
  };
  auto block_rule = [&](Kind kind, std::uint16_t type, std::string_view payload) {
    return apply(apply_relayed_block_rule, kind, type, payload);
  };

  EXPECT_EQ(block_rule(Kind::Wrapped, 8032, "warez"), Out::Handled);
  EXPECT_TRUE(rules().empty());
  link_settings->send_if_modified([](settings::LinkSettings& settings) {
    settings.sync_blocks = true;
    return true;
  });
  EXPECT_EQ(block_rule(Kind::Wrapped, 8032, "warez"), Out::Handled);
  EXPECT_EQ(block_rule(Kind::Direct, 8032, "crack"), Out::NotPassedOn);
  EXPECT_EQ(rules(), (std::vector<std::string>{"warez", "crack"}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(block_rule(Kind::Wrapped, 8032, "\x82\xa0"), Out::Handled);  // one double-byte character
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "BRELLIX_FILENAME_BLOCKLIST_REJECTED link single-character-rule"),
            std::string::npos);
  EXPECT_EQ(block_rule(Kind::Wrapped, 8031, ""), Out::Handled);
  EXPECT_TRUE(rules().empty());
}

}  // namespace
}  // namespace brellix::features::testing
