#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "channel_commands_fixture.h"
#include "features/channels/channel_lists.h"
#include "testkit/guild_fixture.h"

namespace brellix::features::testing {
namespace {

using session_command::CommandOutcome;
using Kind = session_command::SessionCommandKind;

class ChannelJoinCommandsTest : public ChannelCommandsTest {};

TEST_F(ChannelJoinCommandsTest, JoinCreatesListsAndTellsTheOtherMembers) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto user = member("Ann", registry::kLevelUser);

  auto created = membership(400, mod.key, "chat");
  EXPECT_EQ(created.outcome, CommandOutcome::Done);
  ASSERT_TRUE(created.frames);
  ASSERT_FALSE(created.frames->empty());
  // The name got its "#"; the acknowledgement comes first.
  EXPECT_EQ(created.frames->front(), (Frame{405, "#chat"}));
  EXPECT_TRUE(in_channel(mod, "#chat"));

  auto joined = membership(400, user.key, "#CHAT");
  ASSERT_TRUE(joined.frames);
  EXPECT_EQ(joined.frames->front(), (Frame{405, "#chat"}));
  EXPECT_TRUE(in_channel(user, "#chat"));
  // The member already there hears of the joiner once the reply was read.
  auto heard = drain(mod).frames;
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard.front().type, 406);
  EXPECT_NE(heard.front().payload.find("Ann"), std::string::npos);

  // Each first join is announced to the linked servers.
  EXPECT_EQ(channel_relay_->seen_memberships(), (std::vector<std::string>{"join Mod #chat", "join Ann #chat"}));

  // A second join of the same channel is answered with nothing.
  auto again = membership(400, user.key, "#chat");
  ASSERT_TRUE(again.frames);
  EXPECT_TRUE(again.frames->empty());
  EXPECT_TRUE(drain(mod).frames.empty());
}

TEST_F(ChannelJoinCommandsTest, RefusedJoinsAnswerTheirTextAndSilentCodesDropTheReply) {
  auto user = member("Ann", registry::kLevelUser);
  struct Case {
    std::string channel;
    Frames expected;
  };
  const Case cases[] = {
      {"#new", {{404, "You are not allowed to create channels."}}},
      {"bad\nname", {{404, "Invalid channel name."}}},
  };
  for (const auto& c : cases) {
    auto refused = membership(400, user.key, c.channel);
    EXPECT_EQ(refused.outcome, CommandOutcome::Done) << c.channel;
    ASSERT_TRUE(refused.frames) << c.channel;
    EXPECT_EQ(*refused.frames, c.expected) << c.channel;
  }
  // A session the channel registry does not know is a stale session: no
  // text for it, the reply is dropped.
  auto unknown = log_in("Late", registry::kLevelModerator);
  auto stale = membership(400, unknown.key, "#chat");
  EXPECT_EQ(stale.outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_FALSE(stale.frames);
}

TEST_F(ChannelJoinCommandsTest, DigitsJoinTheInvitedChannelOrTheDigitsThemselves) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto user = member("Ann", registry::kLevelUser);
  ASSERT_TRUE(membership(400, mod.key, "#secret").frames);
  features::remember_channel_invitation(*channel_services_->invitations, "ann", "#secret",
                                       std::chrono::steady_clock::now());

  auto invited = membership(400, user.key, "7");
  ASSERT_TRUE(invited.frames);
  ASSERT_FALSE(invited.frames->empty());
  EXPECT_EQ(invited.frames->front(), (Frame{405, "#secret"}));
  EXPECT_TRUE(in_channel(user, "#secret"));

  // The invitation was taken: the digits are now a channel name of their own.
  auto literal = membership(400, user.key, "7");
  ASSERT_TRUE(literal.frames);
  EXPECT_EQ(*literal.frames, (Frames{{404, "You are not allowed to create channels."}}));
  auto created = membership(400, mod.key, "7");
  ASSERT_TRUE(created.frames);
  EXPECT_EQ(created.frames->front(), (Frame{405, "#7"}));
}

TEST_F(ChannelJoinCommandsTest, MembershipCommandsOfAGoneSender) {
  auto gone = gone_key();
  auto join = membership(400, gone, "#chat");
  EXPECT_EQ(join.outcome, CommandOutcome::Done);
  ASSERT_TRUE(join.frames);
  EXPECT_TRUE(join.frames->empty());
}

TEST_F(ChannelJoinCommandsTest, PartTellsTheMembersAndRunsTheFollowUp) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto user = member("Ann", registry::kLevelUser);
  ASSERT_TRUE(membership(400, mod.key, "#chat").frames);
  ASSERT_TRUE(membership(400, user.key, "#chat").frames);
  (void)drain(mod);

  auto parted = membership(401, user.key, "#chat");
  EXPECT_EQ(parted.outcome, CommandOutcome::Done);
  ASSERT_TRUE(parted.frames);
  EXPECT_EQ(types_of(*parted.frames), (std::vector<std::uint16_t>{401}));
  EXPECT_FALSE(in_channel(user, "#chat"));
  auto heard = drain(mod).frames;
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard.front().type, 407);
  EXPECT_EQ(channel_relay_->seen_memberships().back(), "part Ann #chat");

  // The follow-up is the confinement re-entry: under a rule that covers
  // Users, the part of #chat joins Ann back.
  ASSERT_TRUE(membership(400, mod.key, "#other").frames);
  {
    auto cell = settings_->forced_entry.write();
    ASSERT_TRUE(cell);
    (*cell)->enabled = true;
    (*cell)->confinement_enabled = true;
    (*cell)->rules = {{"#chat", {settings::ForceEnterLevel::User}}, {"#other", {settings::ForceEnterLevel::User}}};
  }
  ASSERT_TRUE(membership(400, user.key, "#chat").frames);
  ASSERT_TRUE(membership(401, user.key, "#chat").frames);
  EXPECT_TRUE(in_channel(user, "#chat"));
  (void)drain(mod);

  // Leaving a channel one is not in tells nobody and needs no follow-up:
  // Ann is not joined to #other, which a rule also covers.
  auto again = membership(401, user.key, "#other");
  ASSERT_TRUE(again.frames);
  EXPECT_TRUE(drain(mod).frames.empty());
  EXPECT_FALSE(in_channel(user, "#other"));
}

TEST_F(ChannelJoinCommandsTest, PartWhoseAnswerIsDroppedUnreadStillTellsTheMembers) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto user = member("Ann", registry::kLevelUser);
  ASSERT_TRUE(membership(400, mod.key, "#chat").frames);
  ASSERT_TRUE(membership(400, user.key, "#chat").frames);
  (void)drain(mod);

  auto parted = membership(401, user.key, "#chat", /*answer_dropped=*/true);
  EXPECT_EQ(parted.outcome, CommandOutcome::Done);
  EXPECT_FALSE(in_channel(user, "#chat"));
  auto heard = drain(mod).frames;
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard.front().type, 407);
}

TEST_F(ChannelJoinCommandsTest, InviteChecksItsArgumentsAndHandsTheFieldsOver) {
  auto user = member("Ann", registry::kLevelUser);
  auto quiet_user = member("Quiet", registry::kLevelUser, registry::kModeError);
  auto bob = member("Bob", registry::kLevelUser);
  auto mod = member("Mod", registry::kLevelModerator);
  ASSERT_TRUE(membership(400, mod.key, "#chat").frames);
  ASSERT_TRUE(membership(400, user.key, "#chat").frames);
  (void)drain(bob);
  auto pending_for_bob = [&] {
    return features::take_channel_invitation(*channel_services_->invitations, "bob", clock_->now());
  };

  // Malformed: the usage frame, or nothing for a quiet sender.
  auto malformed = execute(command_of(Kind::ClientMessage, user.key, 430, "bob"));
  ASSERT_TRUE(malformed.frames);
  EXPECT_EQ(*malformed.frames, (Frames{{404, "Invalid arguments"}}));
  auto silent = execute(command_of(Kind::ClientMessage, quiet_user.key, 430, "bob"));
  ASSERT_TRUE(silent.frames);
  EXPECT_TRUE(silent.frames->empty());
  EXPECT_FALSE(pending_for_bob());
  EXPECT_TRUE(drain(bob).frames.empty());

  // The decoded fields reach the invitation: Bob is told by Ann and may
  // join #chat.
  auto command = command_of(Kind::ClientMessage, user.key, 10210, "#chat bob");
  command.parsed = protocol::ChannelInvite{protocol::SharedBytes::copy_of("bob"),
                                           protocol::SharedBytes::copy_of("#chat")};
  auto invited = execute(std::move(command));
  EXPECT_EQ(invited.outcome, CommandOutcome::Done);
  ASSERT_TRUE(invited.frames);
  EXPECT_EQ(drain(bob).frames, (Frames{{404, "You were invited to channel #chat by Ann"},
                                       {430, "Ann #chat \"Welcome to the #chat channel.\" 0 0"}}));
  EXPECT_EQ(pending_for_bob(), std::optional<std::string>("#chat"));

  // A field that does not decode: an empty answer, no invitation.
  auto undecodable = command_of(Kind::ClientMessage, user.key, 430, "bob \xff");
  undecodable.parsed = protocol::ChannelInvite{protocol::SharedBytes::copy_of("bob"),
                                               protocol::SharedBytes::copy_of("\xff")};
  auto empty = execute(std::move(undecodable));
  ASSERT_TRUE(empty.frames);
  EXPECT_TRUE(empty.frames->empty());
  EXPECT_FALSE(pending_for_bob());

  // A gone sender runs nothing and gets no reply.
  auto gone = execute(command_of(Kind::ClientMessage, gone_key(), 430, "bob #chat"));
  EXPECT_EQ(gone.outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_FALSE(pending_for_bob());
  EXPECT_TRUE(drain(bob).frames.empty());

  // The handler failed (the channel registry cannot be read): the reply is
  // dropped.
  poison_channel_registry();
  auto failing = command_of(Kind::ClientMessage, user.key, 430, "bob #chat");
  failing.parsed = protocol::ChannelInvite{protocol::SharedBytes::copy_of("bob"),
                                           protocol::SharedBytes::copy_of("#chat")};
  auto failed = execute(std::move(failing));
  EXPECT_EQ(failed.outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_FALSE(failed.frames);
}

TEST_F(ChannelJoinCommandsTest, DeclineForgetsThePendingInvitation) {
  auto user = member("Ann", registry::kLevelUser);
  auto none = execute(command_of(Kind::ClientMessage, user.key, 432));
  EXPECT_EQ(none.outcome, CommandOutcome::Done);
  ASSERT_TRUE(none.frames);
  EXPECT_TRUE(none.frames->empty());

  const auto now = std::chrono::steady_clock::now();
  features::remember_channel_invitation(*channel_services_->invitations, "Ann", "#secret", now);
  auto declined = execute(command_of(Kind::ClientMessage, user.key, 432));
  ASSERT_TRUE(declined.frames);
  EXPECT_TRUE(declined.frames->empty());
  EXPECT_FALSE(features::take_channel_invitation(*channel_services_->invitations, "Ann", now));

  auto gone = execute(command_of(Kind::ClientMessage, gone_key(), 432));
  EXPECT_EQ(gone.outcome, CommandOutcome::FailedWithoutReply);
}

// Joins and parts of one session and of others, all at once: each ends
// with a consistent registry (ThreadSanitizer watches the locks).
TEST_F(ChannelJoinCommandsTest, ConcurrentJoinsAndPartsOfOneSession) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto other = member("Other", registry::kLevelModerator);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto& who = (t % 2 == 0) ? mod : other;
      for (int i = 0; i < 10; ++i) {
        const std::string channel = "#c" + std::to_string(i % 3);
        auto joined = membership(400, who.key, channel);
        EXPECT_EQ(joined.outcome, CommandOutcome::Done);
        auto parted = membership(401, who.key, channel);
        EXPECT_EQ(parted.outcome, CommandOutcome::Done);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A last part of every channel leaves both sessions outside all of them.
  for (int i = 0; i < 3; ++i) {
    const std::string channel = "#c" + std::to_string(i);
    (void)membership(401, mod.key, channel);
    (void)membership(401, other.key, channel);
    EXPECT_FALSE(in_channel(mod, channel));
    EXPECT_FALSE(in_channel(other, channel));
  }
}

// A joiner's member list holds the users that guild peers report in the
// channel, after the local ones.
TEST_F(ChannelJoinCommandsTest, TheJoinersListShowsTheUsersOfGuildPeers) {
  auto mod = member("Mod", registry::kLevelModerator);
  ASSERT_TRUE(membership(400, mod.key, "#chat").frames);
  auto guild = std::make_shared<features::testing::FakeGuild>();
  guild->channel_members["#chat"] = {{"gil", 30, 4}};
  guild_service_ = guild;
  auto user = member("Ann", registry::kLevelUser);
  auto joined = membership(400, user.key, "#chat");
  ASSERT_TRUE(joined.frames);
  std::vector<std::string> listed;
  for (const auto& frame : *joined.frames) {
    if (frame.type == 408) listed.push_back(frame.payload);
  }
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "#chat gil 30 4"), 1) << ::testing::PrintToString(listed);
}

}  // namespace
}  // namespace brellix::features::testing

namespace brellix::features::testing {
namespace {

// The entries of members elsewhere follow the rules of the local ones: a
// cloaked user of a linked server is listed only to a joiner of level 2 or
// more, and an anonymous channel shows no share counts, also for the users
// of guild peers.
TEST_F(ChannelJoinCommandsTest, TheJoinersListHidesCloakedLinkedUsersAndAnonymousCounts) {
  auto guild = std::make_shared<features::testing::FakeGuild>();
  guild->channel_members["#chat"] = {{"gil", 30, 4}};
  guild->channel_members["#anon"] = {{"gil", 30, 4}};
  guild_service_ = guild;
  registry::RemoteUserRecord shade;
  shade.nick = "Shade";
  shade.link_generation = 4;
  shade.route_id = 2;
  shade.link_speed = 7;
  shade.flags = 0x2;
  ASSERT_TRUE(remote_users_->register_remote_user(shade));
  ASSERT_EQ(remote_users_->set_remote_channel_membership(4, "Shade", "#chat", true), 0);

  auto stored = channels::new_registered_channel("#anon", "hidden", false, 0, 100);
  ASSERT_TRUE(stored);
  stored->is_anonymous = true;
  auto snapshot = channels::load_registered_channel_snapshot(lists_.store);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(channels::save_registered_channel(lists_.store, static_cast<std::uint64_t>(snapshot->revision),
                                                *stored, {}, true));

  auto listed_to = [&](const TestTerminal& joiner, std::string_view channel) {
    std::vector<std::string> listed;
    auto joined = membership(400, joiner.key, channel);
    EXPECT_TRUE(joined.frames);
    for (const auto& frame : joined.frames.value_or(Frames{})) {
      if (frame.type == 408) listed.push_back(frame.payload);
    }
    return listed;
  };
  auto mod = member("Mod", registry::kLevelModerator);
  auto user = member("Ann", registry::kLevelUser);
  const auto for_mod = listed_to(mod, "#chat");
  EXPECT_EQ(std::count(for_mod.begin(), for_mod.end(), "#chat Shade 0 7"), 1) << ::testing::PrintToString(for_mod);
  const auto for_user = listed_to(user, "#chat");
  EXPECT_EQ(std::count_if(for_user.begin(), for_user.end(),
                          [](const std::string& line) { return line.find("Shade") != std::string::npos; }),
            0)
      << ::testing::PrintToString(for_user);
  EXPECT_EQ(std::count(for_user.begin(), for_user.end(), "#chat gil 30 4"), 1) << ::testing::PrintToString(for_user);

  const auto anonymous = listed_to(user, "#anon");
  EXPECT_EQ(std::count(anonymous.begin(), anonymous.end(), "#anon gil 0 4"), 1) << ::testing::PrintToString(anonymous);
}

}  // namespace
}  // namespace brellix::features::testing
