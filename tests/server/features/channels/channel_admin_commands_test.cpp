#include <gtest/gtest.h>

#include "channel_commands_fixture.h"
#include "texts/protocol_text.h"

namespace brellix::features::testing {
namespace {

using session_command::CommandOutcome;
using Kind = session_command::SessionCommandKind;

class ChannelAdminCommandsTest : public ChannelCommandsTest {
 protected:
  // `type`: 10207 drops, 820 clears.
  session_command::SessionCommand with_reason(std::uint16_t type, const registry::SessionKey& key,
                                              std::string_view channel, std::string_view reason) {
    return parsed_command(Kind::ClientMessage, key, type, std::string(channel) + " " + std::string(reason),
                          protocol::WordAndRest{protocol::SharedBytes::copy_of(channel),
                                                protocol::SharedBytes::copy_of(reason)});
  }
  Frames answer(session_command::SessionCommand command) {
    auto sent = execute(std::move(command));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done);
    return sent.frames.value_or(Frames{{0, "(dropped)"}});
  }
  static Frames error(std::string text) { return {{404, std::move(text)}}; }
};

TEST_F(ChannelAdminCommandsTest, DropAndClearChecksInTheirOrder) {
  auto user = member("Ann", registry::kLevelUser);
  auto mod = member("Mod", registry::kLevelModerator);
  auto quiet = member("Quiet", registry::kLevelModerator, registry::kModeError);
  for (std::uint16_t type : {10207, 820}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(answer(with_reason(type, user.key, "#a", "r")), error("permission denied"));
    EXPECT_EQ(answer(command_of(Kind::ClientMessage, mod.key, type, "")), error("wrong number of arguments"));
    EXPECT_EQ(answer(with_reason(type, mod.key, "#none", "r")), error("no such channel"));
    EXPECT_TRUE(answer(with_reason(type, quiet.key, "#none", "r")).empty());
    EXPECT_TRUE(answer(with_reason(type, mod.key, "#a", "\xff")).empty());
  }
  EXPECT_TRUE(channel_relay_->seen_relays().empty());
}

TEST_F(ChannelAdminCommandsTest, DropPartsEveryMemberAnnouncesAndRelays) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto ann = member("Ann", registry::kLevelUser);
  auto bob = member("Bob", registry::kLevelUser);
  for (const auto* who : {&mod, &ann, &bob}) ASSERT_TRUE(membership(400, who->key, "#a").frames);
  (void)drain(ann);

  EXPECT_TRUE(answer(with_reason(10207, mod.key, "#a", "closing")).empty());
  EXPECT_FALSE(in_channel(ann, "#a"));
  auto found = channels::find_channel_snapshot(lists_.channel, "#a");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_FALSE(drain(ann).frames.empty());
  // Three departures announced, then the command relayed as received.
  auto memberships = channel_relay_->seen_memberships();
  ASSERT_GE(memberships.size(), 3u);
  EXPECT_EQ(std::count_if(memberships.begin(), memberships.end(),
                          [](const std::string& line) { return line.rfind("part ", 0) == 0; }),
            3);
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front(), (RecordingChannelRelay::Relayed{10207, "Mod", "#a closing", {}, true}));
}

TEST_F(ChannelAdminCommandsTest, ClearEmptiesTheChannelAndRelaysThePayload) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto ann = member("Ann", registry::kLevelUser);
  for (const auto* who : {&mod, &ann}) ASSERT_TRUE(membership(400, who->key, "#a").frames);
  EXPECT_TRUE(answer(with_reason(820, mod.key, "#a", "tidy")).empty());
  EXPECT_FALSE(in_channel(ann, "#a"));
  // Each parted member's part reaches the links from the clear itself.
  EXPECT_EQ(channel_relay_->seen_memberships(),
            (std::vector<std::string>{"join Mod #a", "join Ann #a", "part Mod #a (blocking)", "part Ann #a (blocking)"}));
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front(), (RecordingChannelRelay::Relayed{820, "Mod", "#a tidy", {}, true}));
}

// The refusal is the one "permission denied" text of every command: a
// pack's text is sent as written, braces included.
TEST_F(ChannelAdminCommandsTest, AddRefusalSendsThePackTextAsWritten) {
  auto user = member("Ann", registry::kLevelUser);
  texts::PackEntries pack;
  pack[{"Main", "PERMISSION_DENIED_BODY"}] = "denied {here}";
  texts::build_override_table(pack);
  auto refused = answer(command_of(Kind::ClientMessage, user.key, 8114, "#new"));
  texts::install_override_table(nullptr);
  EXPECT_EQ(refused, error("denied {here}"));
}

TEST_F(ChannelAdminCommandsTest, AddChecksTheNameAndAnswersOnlyFailures) {
  auto user = member("Ann", registry::kLevelUser);
  auto mod = member("Mod", registry::kLevelModerator);
  auto quiet = member("Quiet", registry::kLevelUser, registry::kModeError);
  EXPECT_EQ(answer(command_of(Kind::ClientMessage, user.key, 8114, "#new")), error("permission denied"));
  EXPECT_TRUE(answer(command_of(Kind::ClientMessage, quiet.key, 8114, "#new")).empty());
  for (std::string_view bad : {std::string_view(""), std::string_view("#line\nfeed"),
                               std::string_view("#01234567890123456789012345678901")}) {
    EXPECT_EQ(answer(command_of(Kind::ClientMessage, mod.key, 8114, bad)), error("Invalid arguments")) << bad;
  }
  EXPECT_TRUE(answer(command_of(Kind::ClientMessage, mod.key, 8114, "#new")).empty());
  auto found = channels::find_channel_snapshot(lists_.channel, "#new");
  ASSERT_TRUE(found && *found);
  // Already there: nothing, and nothing relayed again.
  EXPECT_TRUE(answer(command_of(Kind::ClientMessage, mod.key, 8114, "#NEW")).empty());
  auto relays = channel_relay_->seen_relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays.front(), (RecordingChannelRelay::Relayed{8114, "Mod", "#new", {}, true}));
}

}  // namespace
}  // namespace brellix::features::testing
