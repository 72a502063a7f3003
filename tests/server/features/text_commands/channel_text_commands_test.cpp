#include <gtest/gtest.h>

#include <mutex>

#include "channel_text_fixture.h"
#include "features/command/reply_texts.h"
#include "features/text_commands/text_command.h"
#include "observability/version.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommand;
using Kind = session_command::SessionCommandKind;
using testing::Frames;

// The recognition order: the first test that accepts a text decides.
TEST(TextCommandRecognitionTest, FirstMatchingRowDecides) {
  using T = TextCommand;
  struct Case {
    std::string_view text;
    T row;
  };
  const Case cases[] = {
      {">point bob 5", T::Point},
      {">help", T::Help},
      {">HELP me", T::Help},
      {">raw", T::Help},
      {">raw   ", T::Help},
      {">raw 603 bob", T::Speech},  // a known word no test takes
      {"> motd", T::Motd},          // the token after white space
      {">MoTd", T::Motd},
      {">ban bob", T::ChannelBans},
      {">banclear", T::ChannelBans},
      {">banner", T::UnknownWord},  // whole words only
      {">me waves", T::Emote},
      {">emote", T::Emote},
      {">o hi", T::OperatorMessage},
      {">opemote hi", T::OperatorEmote},
      {">wallop hi", T::Wallop},
      {">announce hi", T::Announce},
      {">a cycle x", T::AdminRedirect},
      {">admin redirect x 1", T::AdminRedirect},
      {">admin debug", T::AdminDebug},
      {">admin blocked", T::AdminBlocked},
      {">admin", T::AdminHelp},
      {">a help", T::AdminHelp},
      {">admin RL", T::AdminRegisteredList},
      {">admin ip bob", T::AdminAddress},
      {">admin KILL bob", T::AdminVerb},
      {">a unreg bob", T::AdminVerb},
      {">admin passmail bob", T::AdminPassmail},
      {">admin frobnicate", T::AdminUnknown},
      {">server", T::ServerAnswered},
      {">S PingAll", T::ServerAnswered},
      {">server connect host", T::ServerNested},
      {">s setpasswords pw", T::ServerNested},
      {">server zap", T::ServerUnknown},
      {">lf", T::ListFriends},
      {">oplist", T::OperatorList},
      {">say hi", T::Say},
      {">remove #x", T::Remove},
      {">ss bob", T::ShowServer},
      {">invite bob", T::ChannelSetting},
      {">TOPIC new", T::ChannelSetting},
      {">unvoice bob", T::ChannelOperator},
      {">kick bob", T::Kick},
      {">um", T::UserMode},
      {">mode +m", T::ChannelMode},
      {">version", T::Version},
      {">console", T::Console},
      {">w bob", T::Whois},
      {">ghost bob pw", T::Ghost},
      {">msg bob hi", T::PrivateMessage},
      {">drop", T::Drop},
      {">clear", T::Clear},
      {">part", T::Part},
      {">frob", T::UnknownWord},
      {">kw", T::Speech},
      {">", T::Speech},        // a lone ">" is not help
      {"> ", T::Speech},       // nor is a space after it
      {">123", T::Speech},     // digits only
      {"hello", T::Speech},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recognize_text_command(c.text, protocol::Encoding::Cp932, true), c.row) << c.text;
  }
  // The message-of-the-day test needs the channel field to decode.
  EXPECT_EQ(recognize_text_command(">motd", protocol::Encoding::Cp932, false), T::Speech);
}

TEST(TextCommandWordsTest, RewritingAndCounting) {
  // Shouting: only below Moderator, only texts without lower case.
  EXPECT_EQ(filter_shouting(">BAN BOB", registry::kLevelUser, true, protocol::Encoding::Cp932), ">ban bob");
  EXPECT_EQ(filter_shouting(">BAN BOB", registry::kLevelModerator, true, protocol::Encoding::Cp932), ">BAN BOB");
  EXPECT_EQ(filter_shouting(">BAN Bob", registry::kLevelUser, true, protocol::Encoding::Cp932), ">BAN Bob");
  EXPECT_EQ(filter_shouting("ÄÖ", registry::kLevelLeech, true, protocol::Encoding::Utf8), "äö");
  EXPECT_EQ(filter_shouting("HI", registry::kLevelUser, false, protocol::Encoding::Cp932), "HI");
  EXPECT_EQ(filter_shouting("\xff\xfe", registry::kLevelUser, true, protocol::Encoding::Utf8), "\xff\xfe");

  // The invite alias, compared under Unicode lower-casing.
  EXPECT_EQ(rewrite_invite_alias(">INV bob", "inv", protocol::Encoding::Cp932), ">invite bob");
  EXPECT_EQ(rewrite_invite_alias(">inv", "Inv", protocol::Encoding::Cp932), ">invite");
  EXPECT_EQ(rewrite_invite_alias(">invx bob", "inv", protocol::Encoding::Cp932), ">invx bob");
  EXPECT_EQ(rewrite_invite_alias(">inv bob", "", protocol::Encoding::Cp932), ">inv bob");

  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words("   "), 0u);
  EXPECT_EQ(count_words(" bob  2 "), 2u);
  EXPECT_EQ(count_words("bob\t"), 1u);

  EXPECT_EQ(format_online_time(0), "0:00");
  EXPECT_EQ(format_online_time(65), "1:05");
  EXPECT_EQ(format_online_time(59 * 60 + 5), "59:05");
  EXPECT_EQ(format_online_time(25 * 3600), "1:00:00");
  EXPECT_EQ(format_online_time(3600 + 62), "1:01:02");
  EXPECT_EQ(format_online_time(25 * 3600 + 5), "1:00:05");
  EXPECT_EQ(format_online_time(48 * 3600 + 61), "1:01");
}

// A network instance that records the nested commands it is handed and
// answers each with one frame (a membership reply for a leave).
class NestedRecorder : public session_command::CommandExecutor {
 public:
  struct Seen {
    Kind kind;
    std::uint16_t type = 0;
    std::string payload;
    std::string route;  // the reply channel, empty for none
    bool parsed = false;
    friend bool operator==(const Seen&, const Seen&) = default;
    friend void PrintTo(const Seen& s, std::ostream* out) {
      *out << static_cast<int>(s.kind) << " " << s.type << " \"" << s.payload << "\" route \"" << s.route << "\""
           << (s.parsed ? " parsed" : "");
    }
  };

  runtime::Awaitable<session_command::CommandEnd> execute_session_command(SessionCommand command) override {
    Seen seen{command.kind, command.message.message_type, command.message.payload.to_string(), {},
              command.parsed.has_value()};
    if (command.reply_route) {
      if (auto* channel = std::get_if<protocol::SharedBytes>(&command.reply_route->target)) {
        seen.route = channel->to_string();
      }
    }
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    }
    auto frame = protocol::encode_frame({404, protocol::SharedBytes::copy_of("nested")}, 8192);
    // A join or part answers as the channel commands do: its frames in a
    // membership reply.
    if (command.message.message_type == 400 || command.message.message_type == 401) {
      session_command::MembershipReply reply;
      reply.frames.push_back(*frame);
      co_return reply;
    }
    co_return session_command::FrameList{*frame};
  }

  std::vector<Seen> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

class ChannelTextCommandsTest : public testing::ChannelTextTest {
 protected:
  void SetUp() override {
    ChannelTextTest::SetUp();
    recorder_ = std::make_shared<NestedRecorder>();
    // The console instance runs the command; its nested commands go to the
    // recorder in place of the network instance.
    executor_ = make_console_executor(runtime(), recorder_, services_);
  }

  void rebuild_executor() { executor_ = make_console_executor(runtime(), recorder_, services_); }

  Sent type(const testing::TestTerminal& sender, std::string_view text) {
    return say(*executor_, sender, "#room " + std::string(text));
  }

  static Frames line(std::string_view text) { return {{403, "#Room Server " + std::string(text)}}; }
  static Frames nested() { return {{404, "nested"}}; }

  std::shared_ptr<NestedRecorder> recorder_;
  std::shared_ptr<session_command::CommandExecutor> executor_;
};

using Seen = NestedRecorder::Seen;

// Commands rebuilt as protocol messages run nested with the channel's
// stored name; the nested command answers on the same reply.
TEST_F(ChannelTextCommandsTest, RebuiltMessagesRunNested) {
  auto alice = log_in("alice", registry::kLevelUser);
  join(alice, "#Room");
  struct Case {
    std::string_view text;
    Seen seen;
  };
  const Case cases[] = {
      {">banlist", {Kind::ClientMessage, 420, "#Room", "#Room", true}},
      {">ban bob  \t", {Kind::ClientMessage, 422, "#Room bob", "#Room", true}},
      {">me", {Kind::ClientMessage, 824, "#Room", "#Room", true}},
      {">me waves  ", {Kind::ClientMessage, 824, "#Room waves  ", "#Room", true}},
      {">o", {Kind::ClientMessage, 10208, "#Room", "#Room", true}},
      {">opme grins", {Kind::ClientMessage, 8118, "#Room grins", "#Room", true}},
      {">kick bob rude", {Kind::ClientMessage, 829, "#Room bob rude", "#Room", true}},
      {">topic", {Kind::ClientMessage, 410, "#Room", "#Room", true}},
      {">level 2", {Kind::ClientMessage, 823, "#Room 2", "#Room", true}},
      {">limit 30", {Kind::ClientMessage, 826, "#Room 30", "#Room", true}},
      {">invite bob", {Kind::ClientMessage, 10210, "#Room bob", "#Room", true}},
      {">op bob", {Kind::ClientMessage, 10204, "#Room bob", "#Room", true}},
      {">unvoice bob", {Kind::ClientMessage, 10212, "#Room bob", "#Room", true}},
      {">mode +m  ", {Kind::ClientMessage, 10209, "#Room +m", "#Room", true}},
      {">drop", {Kind::ClientMessage, 10207, "#Room", "#Room", true}},
      {">clear", {Kind::ClientMessage, 820, "#Room", "#Room", true}},
      {">remove #other", {Kind::ClientMessage, 10207, "#other", "#Room", true}},
      {">whois bob", {Kind::ClientMessage, 603, "bob", "#Room", true}},
      {">ss bob", {Kind::ClientMessage, 10119, "bob", "#Room", false}},
      {">um -error", {Kind::ClientMessage, 10203, "-error", "#Room", false}},
      {">lf ignored", {Kind::ClientMessage, 8115, "list", "#Room", true}},
      {">ghost", {Kind::ClientMessage, 8120, "", "#Room", true}},
      {">msg bob hi there", {Kind::ClientMessage, 205, "bob hi there", "#Room", true}},
      {">msg bob", {Kind::RefusedPayload, 205, "", "", false}},
  };
  for (const auto& c : cases) {
    auto typed = type(alice, c.text);
    EXPECT_EQ(typed.outcome, CommandOutcome::Done) << c.text;
    EXPECT_EQ(typed.frames, nested()) << c.text;
    EXPECT_EQ(recorder_->take(), std::vector<Seen>{c.seen}) << c.text;
  }
}

// Usage lines come before anything else; no nested command runs.
TEST_F(ChannelTextCommandsTest, UsageLinesAnswerInTheChannel) {
  auto alice = log_in("alice", registry::kLevelUser);
  join(alice, "#Room");
  struct Case {
    std::string_view text;
    std::string_view usage;
  };
  const Case cases[] = {
      {">ban", "Proper syntax: >ban <user>"},
      {">unban   ", "Proper syntax: >unban <user>"},
      {">banip", "Proper syntax: >banip <user>"},
      {">kick", "Proper syntax: >kick <user> [reason]"},
      {">op", "Proper syntax: >op <user> [<user2> ...]"},
      {">voice", "Proper syntax: >voice <user> [<user2> ...]"},
      {">invite", "Proper syntax: >invite <user>"},
      {">remove", "Proper syntax: >remove <channel> [reason]"},
      {">ss", "Proper syntax: >showserver <user>"},
      // ">admin" verbs check usage before the level, even for a User.
      {">admin level bob", "Proper syntax: >admin level <user> <level>"},
      {">admin kill", "Proper syntax: >admin kill <jerk> [reason]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type(alice, c.text).frames, line(c.usage)) << c.text;
  }
  EXPECT_TRUE(recorder_->take().empty());
}

// Level gates answer "permission denied" in the channel.
TEST_F(ChannelTextCommandsTest, LevelGates) {
  auto user = log_in("user", registry::kLevelUser);
  auto moderator = log_in("mod", registry::kLevelModerator);
  auto admin = log_in("admin", registry::kLevelAdmin);
  join(user, "#Room");
  join(moderator, "#Room");
  join(admin, "#Room");
  const Frames denied = line("permission denied");

  EXPECT_EQ(type(user, ">wallop hi").frames, denied);
  EXPECT_EQ(type(moderator, ">wallop hi").frames, nested());
  EXPECT_EQ(type(moderator, ">announce hi").frames, denied);
  EXPECT_EQ(type(admin, ">announce").frames, nested());
  EXPECT_EQ(recorder_->take(), (std::vector<Seen>{{Kind::ClientMessage, 627, "hi", "", false},
                                                  {Kind::ClientMessage, 628, "", "", false}}));

  EXPECT_EQ(type(user, ">admin level bob 2").frames, denied);
  EXPECT_EQ(type(user, ">admin friends").frames, denied);
  EXPECT_EQ(type(moderator, ">admin friends").frames,
            line("Proper syntax: >admin friends add|remove|list [user]"));
  EXPECT_EQ(type(user, ">admin frob").frames, denied);
  EXPECT_EQ(type(moderator, ">admin FROB").frames,
            line("Unknown command \"frob\". Type \">admin help\" for list of commands"));
  EXPECT_EQ(type(user, ">server").frames, denied);
  EXPECT_EQ(type(moderator, ">S ZAP").frames,
            line("Unknown command \"zap\". Type \">server help\" for list of commands"));
  EXPECT_EQ(type(user, ">oplist").frames, denied);
  EXPECT_EQ(type(user, ">admin help").frames, denied);
  EXPECT_EQ(type(moderator, ">admin cycle host").frames, denied);
  EXPECT_TRUE(recorder_->take().empty());

  // A verb that passes both checks runs with the channel as its route.
  EXPECT_EQ(type(moderator, ">admin level bob 2").frames, nested());
  EXPECT_EQ(type(moderator, ">admin wallop hi").frames, nested());
  EXPECT_EQ(type(moderator, ">admin software with words").frames, nested());
  EXPECT_EQ(type(moderator, ">admin cb").frames, nested());
  EXPECT_EQ(type(admin, ">admin set max_users 5").frames, nested());
  EXPECT_EQ(recorder_->take(), (std::vector<Seen>{{Kind::ClientMessage, 606, "bob 2", "#Room", true},
                                                  {Kind::ClientMessage, 627, "hi", "", false},
                                                  {Kind::ClientMessage, 10118, "", "#Room", false},
                                                  {Kind::ClientMessage, 8123, "", "#Room", true},
                                                  {Kind::ClientMessage, 810, "max_users 5", "#Room", true}}));
}

// Commands the text command answers itself.
TEST_F(ChannelTextCommandsTest, AnsweredInTheCommand) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto moderator = log_in("mod", registry::kLevelModerator);
  join(alice, "#Room");
  join(moderator, "#Room");
  change_channel("#room", [](channels::ChannelEntry& entry) {
    entry.min_level = 2;
    entry.member_limit = 40;
  });

  EXPECT_EQ(type(alice, ">say hello").frames, Frames{});
  EXPECT_EQ(type(alice, ">frob").frames,
            line("Unknown command \"frob\". Type \">help\" for list of commands"));
  EXPECT_EQ(type(alice, ">version").frames, line(observability::format_server_version_id()));
  EXPECT_EQ(type(alice, ">level   ").frames, line("channel level is Moderator"));
  EXPECT_EQ(type(alice, ">limit").frames, line("channel limit is 40"));
  EXPECT_EQ(type(moderator, ">oplist").frames, line("."));
  EXPECT_EQ(type(moderator, ">server connect   ").frames,
            line("Proper syntax: >server connect <server>[:<port>]"));
  EXPECT_EQ(type(moderator, ">server kill").frames, line("Proper syntax: >server remove <server>"));
  EXPECT_EQ(type(moderator, ">server ping").frames,
            line("Proper syntax: >server ping <server> [<server2> ...]"));
  EXPECT_EQ(type(moderator, ">server ping nowhere").frames, Frames{});
  EXPECT_EQ(type(moderator, ">server version").frames, line(observability::format_server_version_id()));
  EXPECT_TRUE(recorder_->take().empty());

  EXPECT_EQ(type(moderator, ">server links").frames, nested());
  EXPECT_EQ(type(moderator, ">server connect peer:8888").frames, nested());
  EXPECT_EQ(recorder_->take(), (std::vector<Seen>{{Kind::ClientMessage, 10112, "", "#Room", false},
                                                  {Kind::ClientMessage, 10100, "peer:8888", "#Room", true}}));
}

// ">server ping" and "pingall" ping the console user and list the server.
TEST_F(ChannelTextCommandsTest, ServerPingReachesTheConsoleUser) {
  {
    auto guard = settings_->console_name.write();
    ASSERT_TRUE(guard);
    **guard = "Console";
  }
  auto console = log_in("Console", registry::kLevelConsole);
  auto moderator = log_in("mod", registry::kLevelModerator);
  join(moderator, "#Room");
  rebuild_executor();

  EXPECT_EQ(type(moderator, ">server ping SRV").frames, line("Sending ping to srv"));
  EXPECT_EQ(type(moderator, ">server pingall").frames, line("Sending ping to srv"));
  const auto pings = testing::drain(console).frames;
  ASSERT_EQ(pings.size(), 2u);
  for (const auto& ping : pings) {
    EXPECT_EQ(ping.type, 751);
    EXPECT_TRUE(ping.payload.starts_with("mod pingall #Room ")) << ping.payload;
  }
}

// The ping goes out in the console user's own encoding: a CP932 console
// reads the operator's name in CP932, a UTF-8 one as typed.
TEST_F(ChannelTextCommandsTest, ServerPingIsEncodedForTheConsoleUser) {
  struct Case {
    protocol::Encoding console_encoding;
    std::string expected_prefix;
  };
  const Case cases[] = {{protocol::Encoding::Cp932, "\x83\x65\x83X\x83g pingall #Room "},
                        {protocol::Encoding::Utf8, "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88 pingall #Room "}};
  auto moderator = log_in("\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", registry::kLevelModerator);
  join(moderator, "#Room");
  rebuild_executor();
  for (const auto& c : cases) {
    const std::string name = c.console_encoding == protocol::Encoding::Utf8 ? "Wide" : "Narrow";
    {
      auto guard = settings_->console_name.write();
      ASSERT_TRUE(guard);
      **guard = name;
    }
    auto console = log_in(name, registry::kLevelConsole, 0, c.console_encoding);
    EXPECT_EQ(type(moderator, ">server pingall").frames, line("Sending ping to srv"));
    const auto pings = testing::drain(console).frames;
    ASSERT_EQ(pings.size(), 1u) << static_cast<int>(c.console_encoding);
    EXPECT_EQ(pings[0].type, 751);
    EXPECT_TRUE(pings[0].payload.starts_with(c.expected_prefix)) << pings[0].payload;
  }
}

// Entry rules: shouting and the invite alias shape what commands read.
TEST_F(ChannelTextCommandsTest, EntryRulesRewriteTheCommandText) {
  auto user = log_in("user", registry::kLevelUser);
  auto moderator = log_in("mod", registry::kLevelModerator);
  join(user, "#Room");
  join(moderator, "#Room");
  {
    auto guard = settings_->invite_alias.write();
    ASSERT_TRUE(guard);
    **guard = "inv";
  }
  type(user, ">BAN BOB");
  type(moderator, ">BAN BOB");
  type(user, ">Inv carol");
  EXPECT_EQ(recorder_->take(), (std::vector<Seen>{{Kind::ClientMessage, 422, "#Room bob", "#Room", true},
                                                  {Kind::ClientMessage, 422, "#Room BOB", "#Room", true},
                                                  {Kind::ClientMessage, 10210, "#Room carol", "#Room", true}}));

  // The help shows the alias line right after the ">invite" line.
  auto help = type(user, ">help");
  ASSERT_TRUE(help.frames);
  const testing::Frame alias_line{403, "#Room Server " + texts::render_protocol_text(texts::Key::CHANNEL_HELP_INVITE_ALIAS,
                                                                             settings::ProtocolLocale::En,
                                                                             {{"alias", ">inv"}})};
  const testing::Frame invite_line{
      403, "#Room Server " + std::string(texts::lookup_protocol_text(texts::Key::CHANNEL_HELP_16,
                                                                     settings::ProtocolLocale::En))};
  auto at = std::find(help.frames->begin(), help.frames->end(), invite_line);
  ASSERT_NE(at, help.frames->end());
  ASSERT_NE(at + 1, help.frames->end());
  EXPECT_EQ(*(at + 1), alias_line);
}

// Non-members are answered with an empty list; the message of the day of
// a member is sent as quoted lines.
TEST_F(ChannelTextCommandsTest, MembershipAndTheMessageOfTheDay) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto outsider = log_in("dave", registry::kLevelAdmin);
  join(alice, "#Room");
  change_channel("#room", [](channels::ChannelEntry& entry) { entry.motd = "first \"one\"\r\n;comment\n\nlast\n"; });

  EXPECT_EQ(type(alice, "> motd").frames,
            (Frames{{403, "#Room Server \"first `one`\""}, {403, "#Room Server \"\""}, {403, "#Room Server \"last\""}}));
  for (std::string_view text : {"> motd", ">help", ">ban bob", ">admin kill bob", ">server", ">frob", ">kick bob"}) {
    auto typed = type(outsider, text);
    EXPECT_EQ(typed.outcome, CommandOutcome::Done) << text;
    EXPECT_EQ(typed.frames, Frames{}) << text;
  }
  EXPECT_TRUE(recorder_->take().empty());
}

// ">part" runs the leave with a reply of its own and forwards its frames.
TEST_F(ChannelTextCommandsTest, PartForwardsTheLeaveReply) {
  auto alice = log_in("alice", registry::kLevelUser);
  join(alice, "#Room");
  auto parted = type(alice, ">part  ");
  EXPECT_EQ(parted.outcome, CommandOutcome::Done);
  EXPECT_EQ(parted.frames, nested());
  EXPECT_EQ(recorder_->take(), (std::vector<Seen>{{Kind::ClientMessage, 401, "#Room", "", false}}));
}

}  // namespace
}  // namespace brellix::features
