#include <gtest/gtest.h>

#include "channel_commands_fixture.h"
#include "channels/channel_attributes.h"
#include "features/channels/channel_commands.h"
#include "texts/protocol_text.h"

namespace brellix::features::testing {
namespace {

using session_command::CommandOutcome;
using Kind = session_command::SessionCommandKind;
using BanKind = protocol::ChannelBanKind;

class ChannelModerationCommandsTest : public ChannelCommandsTest {
 protected:
  void SetUp() override {
    ChannelCommandsTest::SetUp();
    mod_.emplace(member("Mod", registry::kLevelModerator));
    ann_.emplace(member("Ann", registry::kLevelUser));
    ASSERT_TRUE(membership(400, mod_->key, "#a").frames);
    ASSERT_TRUE(membership(400, ann_->key, "#a").frames);
  }

  session_command::SessionCommand mode(const registry::SessionKey& key, std::string channel,
                                       std::vector<std::string> words) {
    std::string payload = channel;
    for (const auto& word : words) payload += " " + word;
    return parsed_command(Kind::ClientMessage, key, 10209, payload,
                          protocol::ChannelMode{std::move(channel), std::move(words)});
  }
  session_command::SessionCommand ban(const registry::SessionKey& key, BanKind kind, std::string channel,
                                      std::optional<std::string> target = std::nullopt) {
    static constexpr std::uint16_t kTypes[] = {420, 422, 423, 424, 8111};
    const std::string payload = channel + (target ? " " + *target : "");
    return parsed_command(Kind::ClientMessage, key, kTypes[static_cast<int>(kind)], payload,
                          protocol::ChannelBanCommand{kind, std::move(channel), std::move(target)});
  }
  Frames answer(session_command::SessionCommand command) {
    auto sent = execute(std::move(command));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done);
    return sent.frames.value_or(Frames{{0, "(dropped)"}});
  }
  static Frames error(std::string text) { return {{404, std::move(text)}}; }

  std::optional<TestTerminal> mod_;
  std::optional<TestTerminal> ann_;
};

TEST_F(ChannelModerationCommandsTest, ModeChecksInTheirOrder) {
  auto quiet = member("Quiet", registry::kLevelModerator, registry::kModeError);
  EXPECT_EQ(answer(command_of(Kind::ClientMessage, ann_->key, 10209, "#a")), error("permission denied"));
  EXPECT_EQ(answer(command_of(Kind::ClientMessage, mod_->key, 10209, "")), error("wrong number of arguments"));
  EXPECT_TRUE(answer(command_of(Kind::ClientMessage, quiet.key, 10209, "")).empty());
  auto typed = command_of(Kind::ClientMessage, quiet.key, 10209, "");
  route_in(typed, "#a");
  EXPECT_EQ(answer(std::move(typed)), (Frames{{403, "#a Server wrong number of arguments"}}));
  EXPECT_EQ(answer(mode(mod_->key, "#none", {"+m"})), error("no such channel"));
  ASSERT_TRUE(channels::set_channel_min_level(lists_.channel, "#a", 3));
  EXPECT_EQ(answer(mode(mod_->key, "#a", {"+m"})), error("permission denied"));
  EXPECT_TRUE(channel_relay_->seen_relays().empty());
}

TEST_F(ChannelModerationCommandsTest, ModeWordsChangeTheBitsAndAnswerTheSummary) {
  EXPECT_EQ(answer(mode(mod_->key, "#a", {"+x"})),
            (Frames{{404, "Unknown channel mode: +x."}, {404, "mode for channel #a <empty>"}}));
  // Set and cleared in one command: nothing changes, nothing is relayed.
  EXPECT_EQ(answer(mode(mod_->key, "#a", {"+m", "-m"})), (Frames{{404, "mode for channel #a <empty>"}}));
  EXPECT_TRUE(channel_relay_->seen_relays().empty());

  EXPECT_EQ(answer(mode(mod_->key, "#a", {"+P", "+t"})), (Frames{{404, "mode for channel #a PRIVATE TOPIC"}}));
  auto found = channels::find_channel_snapshot(lists_.channel, "#a");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->modes & channels::kModeMask, channels::kModePrivate | channels::kModeTopic);
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front(), (RecordingChannelRelay::Relayed{10209, "Mod", "#a +P +t", {}, true}));
}

TEST_F(ChannelModerationCommandsTest, BansAddListRemoveAndClear) {
  EXPECT_TRUE(answer(ban(mod_->key, BanKind::BanAdd, "#a", "Foo")).empty());
  EXPECT_EQ(answer(ban(mod_->key, BanKind::BanAdd, "#a", "foo")), error("already banned"));
  EXPECT_EQ(answer(ban(mod_->key, BanKind::BanList, "#a")), (Frames{{421, "#a foo!*"}, {420, "#a"}}));
  auto typed = ban(mod_->key, BanKind::BanList, "#a");
  route_in(typed, "#a");
  EXPECT_EQ(answer(std::move(typed)), (Frames{{403, "#a Server foo!*"}, {403, "#a Server ."}}));
  EXPECT_EQ(answer(ban(mod_->key, BanKind::BanRemove, "#a", "nope")), error("channel unban failed: no such ban"));
  EXPECT_TRUE(answer(ban(mod_->key, BanKind::BanRemove, "#a", "foo!*")).empty());
  EXPECT_EQ(answer(ban(mod_->key, BanKind::BanClear, "#a")), error("There are no bans"));
  // The relay carries the message as received, once per applied change.
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0], (RecordingChannelRelay::Relayed{422, "Mod", "#a Foo", {}, true}));
  EXPECT_EQ(relays[1], (RecordingChannelRelay::Relayed{423, "Mod", "#a foo!*", {}, true}));
}

// A text without placeholders goes out as the installed pack writes it,
// braces and all, instead of falling back to the built-in text.
TEST_F(ChannelModerationCommandsTest, PackTextsWithoutPlaceholdersAreSentAsWritten) {
  texts::PackEntries pack;
  pack[{"Channels", "NO_SUCH_CHANNEL"}] = "no channel {here}";
  pack[{"Channels", "CHANNEL_NO_BANS"}] = "{none}";
  texts::build_override_table(pack);
  auto missing = answer(mode(mod_->key, "#none", {"+m"}));
  auto cleared = answer(ban(mod_->key, BanKind::BanClear, "#a"));
  texts::install_override_table(nullptr);
  EXPECT_EQ(missing, error("no channel {here}"));
  EXPECT_EQ(cleared, error("{none}"));
}

TEST_F(ChannelModerationCommandsTest, BanRightsMissingChannelsAndAddressBans) {
  EXPECT_EQ(answer(ban(ann_->key, BanKind::BanList, "#a")), error("permission denied"));
  // Operators are kept for moderated channels.
  ASSERT_TRUE(channels::set_channel_modes(lists_.channel, "#a", channels::kModeModerated, false));
  auto granted = channels::grant_channel_operator(lists_.channel, "#a", "Ann", true, false);
  ASSERT_TRUE(granted);
  ASSERT_EQ(granted->statuses, std::vector<std::uint8_t>{0});
  EXPECT_EQ(answer(ban(ann_->key, BanKind::BanList, "#a")), (Frames{{420, "#a"}}));

  EXPECT_EQ(answer(ban(mod_->key, BanKind::BanAdd, "#none", "x")), error("channel ban failed: no such channel"));
  EXPECT_EQ(answer(ban(mod_->key, BanKind::BanRemove, "#none", "x")), error("channel ban failed: no such channel"));
  EXPECT_EQ(answer(ban(mod_->key, BanKind::BanClear, "#none")), error("no such channel"));
  EXPECT_EQ(answer(ban(mod_->key, BanKind::BanList, "#none")), error("no such channel"));
  EXPECT_EQ(answer(command_of(Kind::ClientMessage, mod_->key, 422, "#a")), error("wrong number of arguments"));

  EXPECT_EQ(answer(ban(mod_->key, BanKind::BanIp, "#a", "Nobody!x")), error("user Nobody!x is not online"));
  EXPECT_TRUE(answer(ban(mod_->key, BanKind::BanIp, "#a", "ANN")).empty());
  EXPECT_EQ(answer(ban(mod_->key, BanKind::BanList, "#a")), (Frames{{421, "#a ann!192.0.2.1"}, {420, "#a"}}));
  // The relay carries the target as typed, not the pattern.
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front(), (RecordingChannelRelay::Relayed{8111, "Mod", "#a ANN", {}, true}));

  auto quiet = member("Quiet", registry::kLevelUser, registry::kModeError);
  EXPECT_TRUE(answer(ban(quiet.key, BanKind::BanList, "#a")).empty());
  auto gone = execute(ban(gone_key(), BanKind::BanList, "#a"));
  EXPECT_EQ(gone.outcome, CommandOutcome::FailedWithoutReply);
}

}  // namespace
}  // namespace brellix::features::testing
