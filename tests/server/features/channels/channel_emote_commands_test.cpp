#include <gtest/gtest.h>

#include "channel_commands_fixture.h"
#include "protocol/channel_talk.h"
#include "registry/terminal_changes.h"
#include "testkit/guild_fixture.h"

namespace brellix::features::testing {
namespace {

using session_command::CommandOutcome;
using Kind = session_command::SessionCommandKind;

class ChannelEmoteCommandsTest : public ChannelCommandsTest {
 protected:
  void SetUp() override {
    ChannelCommandsTest::SetUp();
    mod_.emplace(member("Mod", registry::kLevelModerator));
    ann_.emplace(member("Ann", registry::kLevelUser));
    ASSERT_TRUE(membership(400, mod_->key, "#a").frames);
    ASSERT_TRUE(membership(400, ann_->key, "#a").frames);
    (void)drain(*mod_);
    (void)drain(*ann_);
  }

  std::optional<std::string> query(const registry::SessionKey& key, std::string_view channel) {
    auto command = command_of(Kind::ChannelMembershipQuery, key);
    command.channel = protocol::SharedBytes::copy_of(channel);
    auto end = run(network()->execute_session_command(std::move(command)));
    EXPECT_EQ(end.outcome, CommandOutcome::Done);
    auto* answer = std::get_if<session_command::ChannelTextAnswer>(&end.answer);
    EXPECT_TRUE(answer);
    if (!answer || !answer->text) return std::nullopt;
    return answer->text->to_string();
  }
  session_command::SessionCommand emote(const registry::SessionKey& key, std::string_view channel,
                                        std::string_view text) {
    const std::string quoted = "\"" + std::string(text) + "\"";
    return parsed_command(Kind::ClientMessage, key, 824, std::string(channel) + " " + quoted,
                          protocol::QuotedTextMessage{protocol::SharedBytes::copy_of(channel),
                                                      protocol::SharedBytes::copy_of(quoted)});
  }
  session_command::SessionCommand wallop(const registry::SessionKey& key, std::string_view channel,
                                         std::string_view text) {
    return parsed_command(Kind::ClientMessage, key, 10208, std::string(channel) + " " + std::string(text),
                          protocol::ChannelWallop{protocol::SharedBytes::copy_of(channel),
                                                  protocol::SharedBytes::copy_of(text)});
  }

  std::optional<TestTerminal> mod_;
  std::optional<TestTerminal> ann_;
};

TEST_F(ChannelEmoteCommandsTest, MembershipQueryAnswersTheStoredNameOfAMembersChannel) {
  EXPECT_EQ(query(ann_->key, "#A"), "#a");
  auto outsider = member("Out", registry::kLevelUser);
  EXPECT_EQ(query(outsider.key, "#a"), std::nullopt);
  EXPECT_EQ(query(ann_->key, "#none"), std::nullopt);
  EXPECT_EQ(query(ann_->key, "bad\nname"), std::nullopt);  // invalid: not a member
  EXPECT_EQ(query(ann_->key, "\xff"), std::nullopt);       // undecodable
}

TEST_F(ChannelEmoteCommandsTest, EmoteReachesTheMembersAndIsRelayed) {
  auto delivered = execute(emote(ann_->key, "#a", "waves"));
  EXPECT_EQ(delivered.outcome, CommandOutcome::Done);
  ASSERT_TRUE(delivered.frames);
  EXPECT_TRUE(delivered.frames->empty());
  auto heard = drain(*mod_).frames;
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard.front().type, 824);
  EXPECT_NE(heard.front().payload.find("waves"), std::string::npos);
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front().type, 824);
  EXPECT_EQ(relays.front().sender, "Ann");
}

// Speech and emotes go only to the links of the servers with members in the
// channel: none while no linked server has one, then the members' links.
TEST_F(ChannelEmoteCommandsTest, SpeechAndEmotesGoOnlyToTheLinksOfMembers) {
  auto speech = [&](std::string_view payload) {
    auto command = command_of(Kind::ClientMessage, ann_->key, 402, payload);
    auto parsed = protocol::parse_public_message(command.message);
    EXPECT_TRUE(parsed.is_parsed());
    if (parsed.is_parsed()) command.parsed.emplace(std::move(parsed).value());
    return command;
  };
  using Relayed = RecordingChannelRelay::Relayed;
  (void)execute(speech("#a hello"));
  (void)execute(emote(ann_->key, "#a", "waves"));
  EXPECT_EQ(channel_relay_->seen_relays(),
            (std::vector<Relayed>{{402, "Ann", "#a hello", {}, false}, {824, "Ann", "#a \"waves\"", {}, false}}));

  registry::RemoteUserRecord far;
  far.nick = "Far";
  far.link_generation = 4;
  far.route_id = 2;
  ASSERT_TRUE(remote_users_->register_remote_user(far));
  ASSERT_EQ(remote_users_->set_remote_channel_membership(4, "Far", "#a", true), 0);
  channel_relay_->relayed.clear();
  (void)execute(speech("#a again"));
  (void)execute(emote(ann_->key, "#a", "nods"));
  EXPECT_EQ(channel_relay_->seen_relays(), (std::vector<Relayed>{{402, "Ann", "#a again", {"Far"}, false},
                                                                 {824, "Ann", "#a \"nods\"", {"Far"}, false}}));
}

// Speech and emotes are delivered and their links chosen under the
// registry's user-ownership lock, under which kicks, joins and linked
// servers change who is in a channel: while it is poisoned neither is
// delivered, relayed or answered.
TEST_F(ChannelEmoteCommandsTest, SpeechAndEmotesWaitForTheUserOwnershipLock) {
  try {
    auto held = registry_->admission_lock()->lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("poisons the lock it unwinds through");
  } catch (const std::runtime_error&) {
  }
  auto command = command_of(Kind::ClientMessage, ann_->key, 402, "#a hello");
  auto parsed = protocol::parse_public_message(command.message);
  ASSERT_TRUE(parsed.is_parsed());
  command.parsed.emplace(std::move(parsed).value());
  EXPECT_EQ(execute(std::move(command)).outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_EQ(execute(emote(ann_->key, "#a", "waves")).outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_TRUE(drain(*mod_).frames.empty());
  EXPECT_TRUE(channel_relay_->seen_relays().empty());
}

// A delivered emote reaches the guild too, as the channel and the quoted
// text; a refused one reaches nobody.
TEST_F(ChannelEmoteCommandsTest, ADeliveredEmoteIsRelayedToTheGuild) {
  auto guild = std::make_shared<features::testing::FakeGuild>();
  auto with_guild = runtime();
  with_guild.guild_service = guild;
  auto executor = make_network_executor(std::move(with_guild), services_);
  EXPECT_EQ(execute(*executor, emote(ann_->key, "#A", "waves")).frames, Frames{});
  EXPECT_EQ(guild->channel_texts, (std::vector<std::string>{"emote Ann #A \"waves\""}));
  auto outsider = member("Out", registry::kLevelUser);
  EXPECT_EQ(execute(*executor, emote(outsider.key, "#a", "waves")).frames, Frames{});
  EXPECT_EQ(guild->channel_texts.size(), 1u) << "a non-member's emote is not relayed";
}

TEST_F(ChannelEmoteCommandsTest, EmoteRefusalsUnderTheQuietRule) {
  auto quiet = member("Quiet", registry::kLevelUser, registry::kModeError);
  ASSERT_TRUE(membership(400, quiet.key, "#a").frames);
  (void)drain(*mod_);
  for (const auto* who : {&*ann_, &quiet}) {
    ASSERT_TRUE(registry::set_terminal_muzzle_flag(*registry_, who->key, false, true));
  }
  auto muzzled = execute(emote(ann_->key, "#a", "waves"));
  ASSERT_TRUE(muzzled.frames);
  EXPECT_EQ(*muzzled.frames, (Frames{{404, "You are muzzled"}}));
  auto silent = execute(emote(quiet.key, "#a", "waves"));
  ASSERT_TRUE(silent.frames);
  EXPECT_TRUE(silent.frames->empty());

  auto empty = execute(emote(mod_->key, "", ""));
  ASSERT_TRUE(empty.frames);
  EXPECT_EQ(*empty.frames, (Frames{{404, "wrong number of arguments"}}));
  auto malformed = execute(command_of(Kind::ClientMessage, mod_->key, 824, ""));
  ASSERT_TRUE(malformed.frames);
  EXPECT_EQ(*malformed.frames, (Frames{{404, "wrong number of arguments"}}));

  // Not in the channel: nothing at all.
  auto outsider = member("Out", registry::kLevelUser);
  auto ignored = execute(emote(outsider.key, "#a", "waves"));
  ASSERT_TRUE(ignored.frames);
  EXPECT_TRUE(ignored.frames->empty());
  EXPECT_TRUE(drain(*mod_).frames.empty());
  EXPECT_TRUE(channel_relay_->seen_relays().empty());

  auto gone = execute(emote(gone_key(), "#a", "waves"));
  EXPECT_EQ(gone.outcome, CommandOutcome::FailedWithoutReply);
}

TEST_F(ChannelEmoteCommandsTest, OperatorTextsReachTheOperatorsOnly) {
  auto sent = execute(wallop(mod_->key, "#a", "ops only"));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  ASSERT_TRUE(sent.frames);
  EXPECT_TRUE(sent.frames->empty());
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front().type, 10208);
  EXPECT_TRUE(drain(*ann_).frames.empty());

  struct Case {
    session_command::SessionCommand command;
    Frames expected;
  };
  Case cases[] = {
      {wallop(ann_->key, "#a", "hi"), {{404, "permission denied"}}},
      {wallop(mod_->key, "#none", "hi"), {{404, "no such channel"}}},
      {wallop(mod_->key, "#a", ""), {{404, "wrong number of arguments"}}},
      {command_of(Kind::ClientMessage, mod_->key, 10208, "#a"), {{404, "wrong number of arguments"}}},
  };
  for (auto& c : cases) {
    auto answered = execute(std::move(c.command));
    ASSERT_TRUE(answered.frames);
    EXPECT_EQ(*answered.frames, c.expected);
  }
  // The 8118 form refuses a text without a cased letter, silently.
  auto digits = parsed_command(Kind::ClientMessage, mod_->key, 8118, "#a \"123\"",
                               protocol::QuotedTextMessage{protocol::SharedBytes::copy_of("#a"),
                                                           protocol::SharedBytes::copy_of("\"123\"")});
  auto refused = execute(std::move(digits));
  ASSERT_TRUE(refused.frames);
  EXPECT_TRUE(refused.frames->empty());
  EXPECT_EQ(channel_relay_->seen_relays().size(), 1u);
}

}  // namespace
}  // namespace brellix::features::testing
