// Text-command words, the ">" parsers and NickServ's fallback answer.
#include "effects/text_commands.h"

#include <gtest/gtest.h>

#include "effects_fixture.h"
#include "protocol/text_payload.h"

namespace brellix::effects {
namespace {

using protocol::SharedBytes;

SharedBytes bytes(std::string_view text) { return SharedBytes::copy_of(text); }

TEST(TextCommandWords, TablesCompareExactly) {
  EXPECT_EQ(channel_command_type("banclear"), 424);
  EXPECT_EQ(channel_command_type("invite"), 10210);
  EXPECT_EQ(channel_command_type("Ban"), std::nullopt);
  EXPECT_EQ(prefixed_channel_command_type("cbanlist"), 420);
  EXPECT_EQ(prefixed_channel_command_type("ban"), std::nullopt);
  EXPECT_EQ(admin_command_type("um"), 10203);
  EXPECT_EQ(admin_command_type("UM"), std::nullopt);
  EXPECT_EQ(admin_command_type("blocklist"), 8107);
}

TEST(TextCommandParsers, TypeAndArgumentPart) {
  using Parser = std::optional<ParsedTextCommand> (*)(const SharedBytes&);
  struct Case {
    Parser parser;
    std::string_view text;
    std::optional<std::uint16_t> type;
    std::string_view arguments;
  };
  const Case cases[] = {
      {parse_channel_ban_text_command, ">BanList #chat", 420, "#chat"},
      {parse_channel_ban_text_command, ">ban", 422, ""},
      {parse_channel_ban_text_command, ">banip 10.0.0.1 spam", 8111, "10.0.0.1 spam"},
      {parse_channel_ban_text_command, ">bann x", {}, ""},
      {parse_channel_ban_text_command, ">", {}, ""},
      {parse_channel_ban_text_command, "ban nick", {}, ""},
      {parse_channel_ban_text_command, ">ban \"two words\"", 422, "two words"},
      {parse_channel_setting_text_command, ">TOPIC #c new topic", 410, "#c new topic"},
      {parse_channel_setting_text_command, ">invite bob", 10210, "bob"},
      {parse_channel_setting_text_command, ">op bob", {}, ""},
      {parse_channel_operator_text_command, ">unvoice bob", 10212, "bob"},
      {parse_channel_operator_text_command, ">topic x", {}, ""},
      {parse_admin_text_command, ">admin KILL nick2", 610, "nick2"},
      {parse_admin_text_command, ">a unreg bob", 8124, "bob"},
      {parse_admin_text_command, ">a cb", 8123, ""},
      {parse_admin_text_command, ">admin", {}, ""},
      {parse_admin_text_command, ">admin frobnicate x", {}, ""},
      {parse_admin_text_command, ">s kill hub", {}, ""},
      {parse_server_text_command, ">server kill hub", 10111, "hub"},
      {parse_server_text_command, ">S Link hub 8888", 10100, "hub 8888"},
      {parse_server_text_command, ">s reboot", 8128, ""},
      {parse_server_text_command, ">a kill bob", {}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = c.parser(bytes(c.text));
    ASSERT_EQ(parsed.has_value(), c.type.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->message_type, *c.type) << c.text;
    EXPECT_EQ(parsed->arguments.view(), c.arguments) << c.text;
  }
}

TEST(TextCommandParsers, ArgumentPartSharesTheText) {
  auto text = bytes(">ban bob");
  auto parsed = parse_channel_ban_text_command(text);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->arguments.shares_storage_with(text));
}

TEST(TextCommandParsers, ArgumentOnlyFamilies) {
  using Parser = std::optional<SharedBytes> (*)(const SharedBytes&);
  struct Case {
    Parser parser;
    std::string_view text;
    std::optional<std::string_view> arguments;
  };
  const Case cases[] = {
      {parse_emote_text_command, ">me waves", "waves"},
      {parse_emote_text_command, ">emote", ""},
      {parse_emote_text_command, ">EMOTE hi there", "hi there"},
      {parse_emote_text_command, ">mee x", {}},
      {parse_opsay_text_command, ">o hello", "hello"},
      {parse_opsay_text_command, ">opsay hello", "hello"},
      {parse_opsay_text_command, ">opme hello", {}},
      {parse_opemote_text_command, ">opme dances", "dances"},
      {parse_opemote_text_command, ">OpEmote", ""},
  };
  for (const auto& c : cases) {
    auto parsed = c.parser(bytes(c.text));
    ASSERT_EQ(parsed.has_value(), c.arguments.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->view(), *c.arguments) << c.text;
    }
  }
}

TEST(TextCommandParsers, Subcommands) {
  struct Case {
    bool admin;
    std::string_view text;
    std::optional<std::string_view> word;
  };
  const Case cases[] = {
      {true, ">admin", "help"},        {true, ">a", "help"},          {true, ">admin KILL nick2", "kill"},
      {true, ">a  kill", "help"},      {true, ">admin Whatever", "whatever"}, {true, ">server kill", {}},
      {false, ">s", "help"},           {false, ">SERVER Links", "links"},     {false, ">admin x", {}},
      {false, "s links", {}},
  };
  for (const auto& c : cases) {
    auto word = c.admin ? admin_text_subcommand(bytes(c.text)) : server_text_subcommand(bytes(c.text));
    ASSERT_EQ(word.has_value(), c.word.has_value()) << c.text;
    if (word) {
      EXPECT_EQ(*word, *c.word) << c.text;
    }
  }
}

TEST(TextCommandParsers, WordListsAndEmptyArguments) {
  auto whois = match_text_command_words(bytes(">W bob"), {"whois", "w"});
  ASSERT_TRUE(whois);
  EXPECT_EQ(whois->view(), "bob");
  EXPECT_FALSE(match_text_command_words(bytes(">whoisx bob"), {"whois", "w"}));
  EXPECT_FALSE(match_text_command_words(bytes("whois bob"), {"whois", "w"}));

  EXPECT_TRUE(text_command_has_no_argument(bytes(">part")));
  EXPECT_TRUE(text_command_has_no_argument(bytes(">part    ")));
  EXPECT_FALSE(text_command_has_no_argument(bytes(">part #c")));
}

TEST(DecodeFieldsFrom, DecodesEachFieldOrNothing) {
  protocol::Message message{205, bytes("NickServ register \"pass word\"")};
  auto fields = decode_fields_from(message, true, 1);
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (std::vector<std::string>{"register", "pass word"}));
  EXPECT_EQ(decode_fields_from(message, true, 5), std::vector<std::string>{});

  protocol::Message bad{205, bytes("NickServ \xff\xfe")};
  EXPECT_FALSE(decode_fields_from(bad, true, 1));
  EXPECT_FALSE(decode_fields_from(bad, false, 1));
}

class NickServFallback : public testing::EffectsTest {};

TEST_F(NickServFallback, HelpLinesForNoVerbAndInvalidCommandOtherwise) {
  auto runtime = builder().build();
  auto help = testing::split_frames(nickserv_fallback_reply(runtime, {205, bytes("NickServ")}, false));
  ASSERT_EQ(help.size(), 8u);
  for (const auto& frame : help) {
    EXPECT_EQ(frame.type, 205);
    EXPECT_TRUE(frame.payload.starts_with("NickServ ")) << frame.payload;
  }
  auto explicit_help = testing::split_frames(nickserv_fallback_reply(runtime, {205, bytes("NickServ HELP")}, false));
  EXPECT_EQ(explicit_help, help);

  auto invalid = testing::split_frames(nickserv_fallback_reply(runtime, {205, bytes("NickServ Foo bar")}, true));
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].type, 205);
  EXPECT_EQ(invalid[0].payload, "NickServ Invalid command [foo]");

  // An undecodable verb falls back to help.
  auto undecodable = nickserv_fallback_reply(runtime, {205, bytes("NickServ \xff")}, true);
  EXPECT_EQ(undecodable.size(), 8u);
}

}  // namespace
}  // namespace brellix::effects
