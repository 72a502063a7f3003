#include "features/moderation/moderation.h"

#include <gtest/gtest.h>

#include "testkit/database_runtime_fixture.h"

namespace brellix::features {
namespace {

using session_command::ServiceName;
using session_command::SessionCommand;
using testing::DatabaseFrame;

class ModerationTest : public testing::HandlersTest {
 protected:
  static SessionCommand command_of(const testing::DatabaseTerminal& sender, std::uint16_t type, std::string_view payload,
                                   std::optional<session_command::ReplyRoute> route = std::nullopt) {
    SessionCommand command;
    command.session = sender.key;
    command.message = protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
    command.reply_route = std::move(route);
    return command;
  }
  static ActorIdentity actor_of(const testing::DatabaseTerminal& sender, std::string name, registry::UserLevel level) {
    return ActorIdentity{features::CommandActor::local(sender.key), std::move(name), level, std::nullopt};
  }
};

TEST_F(ModerationTest, ReplySourceFollowsTheReplyRoute) {
  auto alice = log_in("alice", registry::kLevelUser);
  EXPECT_FALSE(reply_source_of(command_of(alice, 610, "bob")));
  auto service = reply_source_of(command_of(alice, 610, "bob", session_command::ReplyRoute{ServiceName::MsgServ}));
  ASSERT_TRUE(service);
  EXPECT_EQ(std::get<features::ServiceNick>(*service), features::ServiceNick::MsgServ);
  auto channel = reply_source_of(
      command_of(alice, 610, "bob", session_command::ReplyRoute{protocol::SharedBytes::copy_of("#room")}));
  ASSERT_TRUE(channel);
  EXPECT_EQ(std::get<features::ChannelSource>(*channel).channel, "#room");

  auto privileged = make_privileged_command(runtime(), actor_of(alice, "alice", 1), [&] {
    auto command = command_of(alice, 611, "bob why");
    command.encoding = protocol::Encoding::Utf8;
    return command;
  }());
  EXPECT_EQ(privileged.encoding, protocol::Encoding::Utf8);
  EXPECT_EQ(privileged.actor_name, "alice");
  ASSERT_TRUE(privileged.message);
  EXPECT_EQ(privileged.message->message_type, 611);
  EXPECT_EQ(privileged.message->payload.view(), "bob why");
}

// A refusal answers as a 404, as a private message from the service that
// carried the command, or not at all when the sender switched ERROR off and
// no service carried it.
TEST_F(ModerationTest, RefusalsTakeTheReplyForm) {
  auto user = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  auto bob = log_in("bob", registry::kLevelUser);
  struct Case {
    const testing::DatabaseTerminal* sender;
    std::string_view name;
    std::optional<session_command::ReplyRoute> route;
    std::vector<DatabaseFrame> expected;
  };
  const Case cases[] = {
      {&user, "alice", std::nullopt, {{404, "permission denied"}}},
      {&user, "alice", session_command::ReplyRoute{ServiceName::OperServ}, {{205, "OperServ permission denied"}}},
      {&quiet, "quiet", std::nullopt, {}},
      {&quiet, "quiet", session_command::ReplyRoute{ServiceName::OperServ}, {{205, "OperServ permission denied"}}},
  };
  for (const auto& c : cases) {
    auto actor = actor_of(*c.sender, std::string(c.name), registry::kLevelUser);
    auto outcome = run(run_kill_command(runtime(), actor, command_of(*c.sender, 610, "bob", c.route)));
    EXPECT_EQ(outcome.code, features::OutcomeCode::Refused) << c.name;
    EXPECT_EQ(testing::split_database_frames(outcome.replies), c.expected) << c.name;
  }
  // Nuke and unregister refuse a User the same way, in their long form.
  auto actor = actor_of(user, "alice", registry::kLevelUser);
  auto nuke = run(run_nuke_command(runtime(), actor, command_of(user, 611, "bob")));
  EXPECT_EQ(testing::split_database_frames(nuke.replies), (std::vector<DatabaseFrame>{{404, "[alias] nuke failed: permission denied"}}));
  auto unregister = run(run_unregister_command(runtime(), actor, command_of(user, 8124, "bob")));
  EXPECT_EQ(unregister.code, features::OutcomeCode::Refused);
  EXPECT_TRUE(testing::drain_database(bob).empty());
}

TEST_F(ModerationTest, KillByAModeratorClosesTheTarget) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto bob = log_in("bob", registry::kLevelUser);
  auto outcome = run(run_kill_command(runtime(), actor_of(mod, "mod", registry::kLevelModerator),
                                      command_of(mod, 610, "bob flooding")));
  EXPECT_EQ(outcome.code, features::OutcomeCode::Completed);
  std::vector<DatabaseFrame> last;
  while (auto item = bob.outbound.try_receive()) {
    if (auto* close = std::get_if<registry::FramesThenCloseItem>(&*item)) last = testing::split_database_frames(close->frames);
  }
  EXPECT_EQ(last, (std::vector<DatabaseFrame>{{404, "You were killed."}}));
}

TEST_F(ModerationTest, SetLevelRefusesAboveTheActorsOwnLevel) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto bob = log_in("bob", registry::kLevelUser);
  auto outcome = run(run_set_user_level_command(runtime(), actor_of(mod, "mod", registry::kLevelModerator),
                                                command_of(mod, 606, "bob elite")));
  EXPECT_EQ(outcome.code, features::OutcomeCode::Refused);
  auto snapshot = registry_->snapshot_session(bob.key);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->identity().level, registry::kLevelUser);
}

}  // namespace
}  // namespace brellix::features
