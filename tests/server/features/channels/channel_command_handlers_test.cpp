#include "features/channels/channel_command_handlers.h"

#include <gtest/gtest.h>

#include "channel_commands_fixture.h"
#include "features/channels/channel_lists.h"

namespace brellix::features::testing {
namespace {

using session_command::CommandOutcome;
using Kind = session_command::SessionCommandKind;

// The channel commands over the real invitation, kick and re-entry handlers
// the fixture builds.
using ChannelCommandHandlersTest = ChannelCommandsTest;

TEST_F(ChannelCommandHandlersTest, KickRemovesTheTargetAndTellsTheMembers) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto ann = member("Ann", registry::kLevelUser);
  ASSERT_EQ(membership(400, mod.key, "#a").outcome, CommandOutcome::Done);
  ASSERT_EQ(membership(400, ann.key, "#a").outcome, CommandOutcome::Done);
  ASSERT_TRUE(in_channel(ann, "#a"));
  drain(mod);
  drain(ann);

  auto kicked = execute(parsed_command(Kind::ClientMessage, mod.key, 829, "#a Ann bye",
                                       protocol::ChannelKick{protocol::SharedBytes::copy_of("#a"),
                                                             protocol::SharedBytes::copy_of("Ann"),
                                                             protocol::SharedBytes::copy_of("bye")}));
  EXPECT_EQ(kicked.outcome, CommandOutcome::Done);
  EXPECT_FALSE(in_channel(ann, "#a"));
  EXPECT_TRUE(in_channel(mod, "#a"));
  // The kicked user hears of it; the kick took effect, so it is relayed.
  EXPECT_FALSE(drain(ann).frames.empty());
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front().type, 829);

  // A plain user may not kick: the target stays.
  auto bob = member("Bob", registry::kLevelUser);
  ASSERT_EQ(membership(400, bob.key, "#a").outcome, CommandOutcome::Done);
  auto refused = execute(parsed_command(Kind::ClientMessage, bob.key, 829, "#a Mod x",
                                        protocol::ChannelKick{protocol::SharedBytes::copy_of("#a"),
                                                              protocol::SharedBytes::copy_of("Mod"),
                                                              protocol::SharedBytes::copy_of("x")}));
  EXPECT_EQ(refused.outcome, CommandOutcome::Done);
  ASSERT_TRUE(refused.frames);
  EXPECT_FALSE(refused.frames->empty());
  EXPECT_TRUE(in_channel(mod, "#a"));
}

TEST_F(ChannelCommandHandlersTest, InviteRecordsTheInvitationForTheTarget) {
  auto ann = member("Ann", registry::kLevelUser);
  auto bob = member("Bob", registry::kLevelUser);
  // A moderator opens the channel; a plain member may then invite.
  auto mod = member("Mod", registry::kLevelModerator);
  ASSERT_EQ(membership(400, mod.key, "#chat").outcome, CommandOutcome::Done);
  ASSERT_EQ(membership(400, ann.key, "#chat").outcome, CommandOutcome::Done);
  ASSERT_TRUE(in_channel(ann, "#chat"));
  drain(bob);

  auto command = command_of(Kind::ClientMessage, ann.key, 430, "bob #chat");
  command.parsed = protocol::ChannelInvite{protocol::SharedBytes::copy_of("bob"), protocol::SharedBytes::copy_of("#chat")};
  auto invited = execute(std::move(command));
  EXPECT_EQ(invited.outcome, CommandOutcome::Done);
  // Bob is told at his terminal, and the invitation waits for his join.
  EXPECT_FALSE(drain(bob).frames.empty());
  auto taken = features::take_channel_invitation(*channel_services_->invitations, "bob", clock_->now());
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, "#chat");
}

}  // namespace
}  // namespace brellix::features::testing
