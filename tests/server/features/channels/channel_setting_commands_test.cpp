#include <gtest/gtest.h>

#include <mutex>

#include "channel_commands_fixture.h"
#include "channels/channel_attributes.h"

namespace brellix::features::testing {
namespace {

using session_command::CommandOutcome;
using Kind = session_command::SessionCommandKind;

// The guild side of channel commands: records the topics handed to it.
struct TopicGuild : features::GuildPort {
  std::mutex mutex;
  std::vector<std::string> topics;
  runtime::Awaitable<void> announce_channel_topic(std::string_view channel, std::string_view topic) override {
    std::lock_guard lock(mutex);
    topics.push_back(std::string(channel) + " " + std::string(topic));
    co_return;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return topics;
  }
};

class ChannelSettingCommandsTest : public ChannelCommandsTest {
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

  // `type`: 823 the level, 826 the limit.
  session_command::SessionCommand setting(std::uint16_t type, const registry::SessionKey& key, std::string_view channel,
                                          std::optional<std::string_view> value) {
    const std::string payload = std::string(channel) + (value ? " " + std::string(*value) : "");
    auto command = command_of(Kind::ClientMessage, key, type, payload);
    if (value) {
      command.parsed = protocol::ChannelSetting{protocol::SharedBytes::copy_of(channel),
                                                protocol::SharedBytes::copy_of(*value)};
    }
    return command;
  }
  session_command::SessionCommand topic(const registry::SessionKey& key, std::string_view channel,
                                        std::optional<std::string_view> text) {
    const std::string payload = std::string(channel) + (text ? " " + std::string(*text) : "");
    return parsed_command(Kind::ClientMessage, key, 410, payload,
                          protocol::TopicMessage{protocol::SharedBytes::copy_of(channel),
                                                 text ? std::optional(protocol::SharedBytes::copy_of(*text))
                                                      : std::nullopt});
  }
  // Runs the command on an executor whose runtime takes part in a guild.
  Sent with_guild(session_command::SessionCommand command) {
    auto guilded = runtime();
    guilded.guild = topic_guild_;
    auto executor = make_network_executor(std::move(guilded), services_);
    return execute(*executor, std::move(command));
  }
  static Frames errors(std::string text) { return {{404, std::move(text)}}; }
  static bool heard(const Frames& frames, std::string_view text) {
    for (const auto& frame : frames) {
      if (frame.payload.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::optional<TestTerminal> mod_;
  std::optional<TestTerminal> ann_;
  std::shared_ptr<TopicGuild> topic_guild_ = std::make_shared<TopicGuild>();
};

// Level before arguments; then channel, the channel's level, the word and
// the new level, each with its answer, and nothing relayed for any of them.
TEST_F(ChannelSettingCommandsTest, LevelChecksInTheirOrder) {
  auto admin = member("Boss", registry::kLevelAdmin);
  ASSERT_TRUE(channels::set_channel_min_level(lists_.channel, "#a", 1));
  ASSERT_TRUE(membership(400, admin.key, "#high").frames);
  ASSERT_TRUE(channels::set_channel_min_level(lists_.channel, "#high", 3));
  struct Case {
    const TestTerminal* who;
    std::optional<std::string_view> channel;
    std::optional<std::string_view> value;
    Frames expected;
  };
  const Case cases[] = {
      {&*ann_, std::nullopt, std::nullopt, errors("permission denied")},
      {&*mod_, std::nullopt, std::nullopt, errors("wrong number of arguments")},
      {&*mod_, "#none", "user", errors("no such channel")},
      {&*mod_, "bad\nname", "user", errors("no such channel")},
      {&*mod_, "#high", "user", errors("permission denied")},
      {&*mod_, "#a", "7", errors("Invalid user level: 7")},
      {&*mod_, "#a", "admin", errors("permission denied")},
      {&*mod_, "#a", "user", {}},  // unchanged
  };
  for (const auto& c : cases) {
    auto command = c.channel ? setting(823, c.who->key, *c.channel, c.value)
                             : command_of(Kind::ClientMessage, c.who->key, 823, "#a");
    auto answered = execute(std::move(command));
    EXPECT_EQ(answered.outcome, CommandOutcome::Done);
    ASSERT_TRUE(answered.frames);
    EXPECT_EQ(*answered.frames, c.expected) << c.channel.value_or("(malformed)") << " " << c.value.value_or("");
  }
  EXPECT_TRUE(channel_relay_->seen_relays().empty());
  EXPECT_TRUE(drain(*ann_).frames.empty());
}

TEST_F(ChannelSettingCommandsTest, LevelChangeTellsTheMembersRelaysAndAnswersNothing) {
  auto changed = execute(setting(823, mod_->key, "#A", "moderator"));
  EXPECT_EQ(changed.outcome, CommandOutcome::Done);
  ASSERT_TRUE(changed.frames);
  EXPECT_TRUE(changed.frames->empty());
  EXPECT_TRUE(heard(drain(*ann_).frames, "Mod changed minimum level on channel #a to Moderator."));
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front().type, 823);
  EXPECT_EQ(relays.front().payload, "#A moderator");
}

// The change stands and is relayed; its members' notice cannot be built
// (the registry fails in between): logged, and the sender gets an empty
// answer instead of a closed session.
TEST_F(ChannelSettingCommandsTest, ALevelNoticeThatCannotBeBuiltLeavesAnEmptyAnswer) {
  channel_relay_->on_payload_relay = [this] { poison_channel_registry(); };
  auto changed = execute(setting(823, mod_->key, "#a", "moderator"));
  EXPECT_EQ(changed.outcome, CommandOutcome::Done);
  ASSERT_TRUE(changed.frames);
  EXPECT_TRUE(changed.frames->empty());
  EXPECT_EQ(channel_relay_->seen_relays().size(), 1u);
  EXPECT_TRUE(drain(*ann_).frames.empty());
}

TEST_F(ChannelSettingCommandsTest, ALimitNoticeThatCannotBeBuiltLeavesAnEmptyAnswer) {
  channel_relay_->on_payload_relay = [this] { poison_channel_registry(); };
  auto changed = execute(setting(826, mod_->key, "#a", "5"));
  EXPECT_EQ(changed.outcome, CommandOutcome::Done);
  ASSERT_TRUE(changed.frames);
  EXPECT_TRUE(changed.frames->empty());
  EXPECT_EQ(channel_relay_->seen_relays().size(), 1u);
  EXPECT_TRUE(drain(*ann_).frames.empty());
}

TEST_F(ChannelSettingCommandsTest, QuietSenderGetsNothingUnlessTheCommandCameWithARoute) {
  auto quiet = member("Quiet", registry::kLevelUser, registry::kModeError);
  auto silent = execute(setting(823, quiet.key, "#a", "user"));
  ASSERT_TRUE(silent.frames);
  EXPECT_TRUE(silent.frames->empty());
  auto command = setting(826, quiet.key, "#a", "5");
  route_in(command, "#a");
  auto routed = execute(std::move(command));
  ASSERT_TRUE(routed.frames);
  EXPECT_EQ(*routed.frames, (Frames{{403, "#a Server permission denied"}}));
}

TEST_F(ChannelSettingCommandsTest, LimitAcceptsDigitsFromTwoAndSkipsAnUnchangedLimit) {
  for (std::string_view bad : {"1", "0", "+5", "", "65536", "5x"}) {
    auto refused = execute(setting(826, mod_->key, "#a", bad));
    ASSERT_TRUE(refused.frames) << bad;
    EXPECT_EQ(*refused.frames, errors("wrong number of arguments")) << bad;
  }
  auto same = execute(setting(826, mod_->key, "#a", "100"));
  ASSERT_TRUE(same.frames);
  EXPECT_TRUE(same.frames->empty());
  EXPECT_TRUE(channel_relay_->seen_relays().empty());

  auto changed = execute(setting(826, mod_->key, "#a", "02"));
  ASSERT_TRUE(changed.frames);
  EXPECT_TRUE(changed.frames->empty());
  auto found = channels::find_channel_snapshot(lists_.channel, "#a");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->member_limit, 2);
  EXPECT_TRUE(heard(drain(*ann_).frames, "Mod changed limit on channel #a to 2."));
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front().type, 826);
}

TEST_F(ChannelSettingCommandsTest, TopicShownToMembersAndSetByThoseWhoMay) {
  auto outsider = member("Out", registry::kLevelUser);
  auto shown = with_guild(topic(ann_->key, "#a", std::nullopt));
  ASSERT_TRUE(shown.frames);
  ASSERT_EQ(shown.frames->size(), 1u);
  EXPECT_EQ(shown.frames->front().type, 410);
  EXPECT_EQ(shown.frames->front().payload.rfind("#a ", 0), 0u);
  for (auto* who : {&outsider}) {
    auto nothing = with_guild(topic(who->key, "#a", std::nullopt));
    ASSERT_TRUE(nothing.frames);
    EXPECT_TRUE(nothing.frames->empty());
    auto ignored = with_guild(topic(who->key, "#a", "mine"));
    ASSERT_TRUE(ignored.frames);
    EXPECT_TRUE(ignored.frames->empty());
  }

  // A User member may set it only while the channel's TOPIC mode is set.
  auto refused = with_guild(topic(ann_->key, "#a", "hello"));
  ASSERT_TRUE(refused.frames);
  EXPECT_EQ(*refused.frames, errors("permission denied"));
  ASSERT_TRUE(channels::set_channel_modes(lists_.channel, "#a", channels::kModeTopic, false));
  auto set = with_guild(topic(ann_->key, "#a", "hello"));
  ASSERT_TRUE(set.frames);
  EXPECT_TRUE(set.frames->empty());
  auto found = channels::find_channel_snapshot(lists_.channel, "#a");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->topic, "hello");
  EXPECT_TRUE(heard(drain(*mod_).frames, "User Ann changed topic in channel #a to hello"));
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front().type, 410);
  EXPECT_EQ(relays.front().payload, "#a hello");
  // Only the applied topic reaches the guild peers, under the stored name.
  EXPECT_EQ(topic_guild_->seen(), std::vector<std::string>{"#a hello"});
}

TEST_F(ChannelSettingCommandsTest, TopicTheStoreDidNotApplyTellsNobodyAndIsNotRelayed) {
  ASSERT_TRUE(with_guild(topic(mod_->key, "#a", "same")).frames);
  (void)drain(*ann_);
  const auto relays_before = channel_relay_->seen_relays().size();
  // Unchanged, and set by a moderator who is not in the channel.
  auto outsider = member("Boss", registry::kLevelAdmin);
  for (const auto* who : {&*mod_, &outsider}) {
    auto again = with_guild(topic(who->key, "#a", "same"));
    EXPECT_EQ(again.outcome, CommandOutcome::Done);
    ASSERT_TRUE(again.frames);
    EXPECT_TRUE(again.frames->empty());
  }
  EXPECT_TRUE(drain(*ann_).frames.empty());
  EXPECT_EQ(channel_relay_->seen_relays().size(), relays_before);
  EXPECT_EQ(topic_guild_->seen(), std::vector<std::string>{"#a same"});

  // An applied topic from a non-member moderator: relayed, but no member
  // notice of who changed it.
  auto applied = with_guild(topic(outsider.key, "#a", "fresh"));
  ASSERT_TRUE(applied.frames);
  EXPECT_TRUE(applied.frames->empty());
  EXPECT_FALSE(heard(drain(*ann_).frames, "changed topic"));
  EXPECT_EQ(channel_relay_->seen_relays().size(), relays_before + 1);
  EXPECT_EQ(topic_guild_->seen(), (std::vector<std::string>{"#a same", "#a fresh"}));
}

TEST_F(ChannelSettingCommandsTest, KickHandsTheDecodedFieldsToItsHandler) {
  auto malformed = execute(command_of(Kind::ClientMessage, mod_->key, 829, "#a"));
  ASSERT_TRUE(malformed.frames);
  EXPECT_EQ(*malformed.frames, errors("wrong number of arguments"));

  auto kick = [&](std::string_view reason) {
    return parsed_command(Kind::ClientMessage, mod_->key, 829, "#a Ann " + std::string(reason),
                          protocol::ChannelKick{protocol::SharedBytes::copy_of("#a"), protocol::SharedBytes::copy_of("Ann"),
                                                protocol::SharedBytes::copy_of(reason)});
  };
  // Undecodable reason: empty answer, no kick.
  auto undecodable = execute(kick("\xff"));
  ASSERT_TRUE(undecodable.frames);
  EXPECT_TRUE(undecodable.frames->empty());
  EXPECT_TRUE(in_channel(*ann_, "#a"));
  EXPECT_TRUE(channel_relay_->seen_relays().empty());

  // The decoded fields reach the kick: Ann leaves #a, and the members hear
  // who kicked her and why.
  auto kicked = execute(kick("bye"));
  EXPECT_EQ(kicked.outcome, CommandOutcome::Done);
  ASSERT_TRUE(kicked.frames);
  EXPECT_FALSE(in_channel(*ann_, "#a"));
  EXPECT_EQ(drain(*ann_).frames, (Frames{{401, "#a"}}));
  EXPECT_EQ(drain(*mod_).frames,
            (Frames{{407, "#a Ann 0 0"}, {403, "#a Server Mod kicked Ann out of channel #a: bye"}}));
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front(), (RecordingChannelRelay::Relayed{829, "Mod", "#a Ann bye", {}, true}));

  // A failing handler (the channel registry cannot be read) drops the reply
  // and relays nothing.
  ASSERT_TRUE(membership(400, ann_->key, "#a").frames);
  poison_channel_registry();
  auto failed = execute(kick("again"));
  EXPECT_EQ(failed.outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_EQ(channel_relay_->seen_relays().size(), 1u);
}

}  // namespace
}  // namespace brellix::features::testing
