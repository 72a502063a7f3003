#include "protocol/moderation_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "messages_test_support.h"

namespace brellix::protocol {
namespace {

using testing::message;
using testing::status_of;

TEST(ModerationCommands, TargetCommandsKeepTheWholePayload) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string_view status;
    std::string_view target;
  };
  const Case cases[] = {
      {610, "bob spamming again", "parsed", "bob"},
      {610, "", "malformed", ""},
      {611, "\"bad guy\" reason", "parsed", "bad guy"},
      {8124, "bob", "parsed", "bob"},
      {8124, "", "malformed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Message received = message(c.type, c.payload);
    const auto parsed = c.type == 610   ? parse_610(received)
                        : c.type == 611 ? parse_611(received)
                                        : parse_8124(received);
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->payload, c.payload);
  }
  EXPECT_TRUE(parse_610(message(611, "bob")).is_other_type());
  EXPECT_TRUE(parse_8124(message(610, "bob")).is_other_type());
}

TEST(ModerationCommands, LevelAndPasswordNeedTwoFields) {
  const auto level = parse_606(message(606, "bob 3 because"));
  ASSERT_TRUE(level.is_parsed());
  EXPECT_EQ(level->target, "bob");
  EXPECT_EQ(level->value, "3");
  EXPECT_TRUE(parse_606(message(606, "bob")).is_malformed());
  const auto password = parse_753(message(753, "bob \"new pass\""));
  ASSERT_TRUE(password.is_parsed());
  EXPECT_EQ(password->value, "new pass");
  EXPECT_TRUE(parse_753(message(753, "")).is_malformed());
  EXPECT_TRUE(parse_753(message(606, "bob x")).is_other_type());
}

TEST(ModerationCommands, MuzzleFamilyCarriesItsAction) {
  struct Case {
    std::uint16_t type;
    MuzzleAction action;
    bool has_link_form;
  };
  const Case cases[] = {
      {622, MuzzleAction::Muzzle, true},
      {623, MuzzleAction::Unmuzzle, true},
      {8108, MuzzleAction::Invert, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto parsed = parse_muzzle(message(c.type, "bob too loud"));
    ASSERT_TRUE(parsed.is_parsed());
    EXPECT_EQ(parsed->target, "bob");
    EXPECT_EQ(parsed->action, c.action);
    EXPECT_TRUE(parse_muzzle(message(c.type, "")).is_malformed());

    const auto linked = parse_linked_muzzle(message(c.type, "op bob too loud"));
    ASSERT_EQ(linked.has_value(), c.has_link_form);
    if (!linked) continue;
    EXPECT_EQ(linked->sender, "op");
    EXPECT_EQ(linked->value.target, "bob");
    EXPECT_EQ(linked->value.payload, "bob too loud");
    EXPECT_EQ(linked->value.action, c.action);
  }
  EXPECT_TRUE(parse_muzzle(message(621, "bob")).is_other_type());
}

TEST(ModerationCommands, PortOrSpeedChangeIsNeverMalformed) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string_view target;
    std::optional<std::string_view> value;
    PortOrSpeedKind kind;
  };
  const Case cases[] = {
      {613, "", "", std::nullopt, PortOrSpeedKind::DataPort},
      {613, "bob 6699", "bob", "6699", PortOrSpeedKind::DataPort},
      {625, "bob", "bob", std::nullopt, PortOrSpeedKind::LinkSpeed},
      {625, "bob 7 extra", "bob", "7", PortOrSpeedKind::LinkSpeed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_port_or_speed_change(message(c.type, c.payload));
    ASSERT_TRUE(parsed.is_parsed());
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->kind, c.kind);
    ASSERT_EQ(parsed->value.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*parsed->value, *c.value);
    }
  }
  EXPECT_TRUE(parse_port_or_speed_change(message(614, "bob 1")).is_other_type());

  const auto linked = parse_linked_port_or_speed_change(message(625, "op bob 3"));
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->sender, "op");
  EXPECT_EQ(linked->value.target, "bob");
  EXPECT_EQ(linked->value.kind, PortOrSpeedKind::LinkSpeed);
  // An empty inner payload still parses: the change has no target.
  const auto empty_inner = parse_linked_port_or_speed_change(message(613, "op "));
  ASSERT_TRUE(empty_inner.has_value());
  EXPECT_TRUE(empty_inner->value.target.empty());
  EXPECT_FALSE(parse_linked_port_or_speed_change(message(614, "op bob 3")).has_value());
}

TEST(ModerationCommands, FirstSpaceLinkForms) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::optional<std::string_view> sender;
    std::string_view target;
  };
  const Case cases[] = {
      {610, "alice bob", "alice", "bob"},
      {610, "alice bob spamming", "alice", "bob"},
      {610, "alice", std::nullopt, ""},
      {610, " alice bob", std::nullopt, ""},
      {610, "alice ", std::nullopt, ""},
      {611, "alice \"b b\"", "alice", "b b"},
      {8124, "alice bob", "alice", "bob"},
      {606, "alice bob 3", "alice", "bob"},
      {606, "alice bob", std::nullopt, ""},
      {753, "alice bob pw", "alice", "bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.payload);
    const Message received = message(c.type, c.payload);
    std::optional<std::string> sender;
    std::string target;
    const auto keep = [&](const auto& linked) {
      if (!linked) return;
      sender = linked->sender.to_string();
      target = linked->value.target.to_string();
    };
    switch (c.type) {
      case 610: keep(parse_linked_610(received)); break;
      case 611: keep(parse_linked_611(received)); break;
      case 8124: keep(parse_linked_8124(received)); break;
      case 606: keep(parse_linked_606(received)); break;
      case 753: keep(parse_linked_753(received)); break;
    }
    ASSERT_EQ(sender.has_value(), c.sender.has_value());
    if (!sender) continue;
    EXPECT_EQ(*sender, *c.sender);
    EXPECT_EQ(target, c.target);
  }
  EXPECT_FALSE(parse_linked_610(message(611, "alice bob")).has_value());
}

TEST(ModerationCommands, RegisterTakesUpToFourFields) {
  const auto bare = parse_10200(message(10200, "bob"));
  ASSERT_TRUE(bare.is_parsed());
  EXPECT_EQ(bare->nick, "bob");
  EXPECT_FALSE(bare->password || bare->email || bare->level);

  const auto full = parse_10200(message(10200, "bob P bob@example.org 2 more"));
  ASSERT_TRUE(full.is_parsed());
  EXPECT_EQ(*full->password, "P");
  EXPECT_EQ(*full->email, "bob@example.org");
  EXPECT_EQ(*full->level, "2");
  EXPECT_TRUE(parse_10200(message(10200, "")).is_malformed());

  const auto linked = parse_linked_10200(message(10200, "\"op one\" bob P"));
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->sender, "op one");
  EXPECT_EQ(linked->value.nick, "bob");
  EXPECT_EQ(*linked->value.password, "P");
  EXPECT_EQ(linked->value.payload, "bob P");
  EXPECT_FALSE(parse_linked_10200(message(10200, "op")).has_value());
  EXPECT_FALSE(parse_linked_10200(message(10200, "op ")).has_value());
  EXPECT_FALSE(parse_linked_10200(message(10201, "op bob")).has_value());
}

TEST(ModerationCommands, SetServerPasswordsCopiesTheFirstField) {
  const auto parsed = parse_set_server_passwords(message(8125, "\"new link pass\" ignored"));
  ASSERT_TRUE(parsed.is_parsed());
  EXPECT_EQ(*parsed, "new link pass");
  EXPECT_TRUE(parse_set_server_passwords(message(8125, "")).is_malformed());
}

TEST(ModerationCommands, VoiceCommandsSplitAtWhitespace) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string_view status;
    std::vector<std::string> nicks;
  };
  const Case cases[] = {
      {10211, "#chat bob carol", "parsed", {"bob", "carol"}},
      {10212, "#chat\t\tbob\r\n\"carol\"", "parsed", {"bob", "\"carol\""}},
      {10211, "#chat", "malformed", {}},
      {10211, "  #chat  ", "malformed", {}},
      {10213, "#chat bob", "other", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_whitespace_pair_message(message(c.type, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->channel, "#chat");
    EXPECT_EQ(parsed->nicks, c.nicks);
    EXPECT_EQ(parsed->kind, c.type == 10211 ? ChannelVoiceKind::Voice : ChannelVoiceKind::Unvoice);
  }
}

}  // namespace
}  // namespace brellix::protocol
