#include "features/text_commands/service_interpreter.h"

#include <gtest/gtest.h>

#include "features/command/prepared_frames.h"
#include "persistence/accounts/registered_accounts.h"
#include "points/point_repository.h"
#include "protocol/text_payload.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/database_runtime_fixture.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::FrameList;
using session_command::ServiceName;
using session_command::SessionCommand;
using session_command::SessionCommandKind;
using testing::DatabaseFrame;

class ServiceInterpreterTest : public testing::HandlersTest {
 protected:
  // Sends `payload` as a 205 from `terminal` and answers the frames the
  // sender got back.
  std::vector<DatabaseFrame> send(const testing::DatabaseTerminal& terminal, ServiceName service, std::string_view payload,
                          protocol::Encoding encoding = protocol::Encoding::Cp932) {
    SessionCommand command;
    command.kind = SessionCommandKind::ClientMessage;
    command.session = terminal.key;
    command.encoding = encoding;
    command.message = protocol::Message{205, protocol::SharedBytes::copy_of(payload)};
    auto rt = runtime();
    ServiceInterpreterContext context{rt, executor_, nullptr, allow_register_,
                                      prepare_reply_frames(rt.locale, rt.max_payload).invalid_arguments};
    auto end = run(interpret_service_message(context, std::move(command), service));
    last_outcome_ = end.outcome;
    auto frames = session_command::answer_as<FrameList>(std::move(end));
    if (!frames) return {};
    return testing::split_database_frames(*frames);
  }

  static DatabaseFrame from(std::string_view service, std::string_view text) {
    return {205, std::string(service) + " " + std::string(text)};
  }

  testing::RecordingExecutor executor_;
  bool allow_register_ = false;
  CommandOutcome last_outcome_ = CommandOutcome::Done;
};

TEST(ServiceVerbTest, VerbAndArgumentsFollowTheFieldRules) {
  struct Case {
    std::string_view payload;
    std::string_view verb;
    std::string_view arguments;
  };
  const Case cases[] = {
      {"ChanServ", "help", ""},
      {"ChanServ HeLp", "help", ""},
      {"ChanServ kick #room bob too loud", "kick", "#room bob too loud"},
      {"ChanServ topic \"a b\"", "topic", "a b"},
      {"ChanServ topic \"a b\" c", "topic", "\"a b\" c"},
      {"OperServ \x82\xa0", "\xe3\x81\x82", ""},  // CP932 hiragana a, lower-cased as itself
      {"OperServ \xff\xff x", "help", "x"},     // an undecodable verb is help
  };
  for (const auto& c : cases) {
    auto verb = read_service_verb(protocol::SharedBytes::copy_of(c.payload), protocol::Encoding::Cp932);
    EXPECT_EQ(verb.verb, c.verb) << c.payload;
    EXPECT_EQ(verb.arguments.view(), c.arguments) << c.payload;
  }
  // Raw-text sessions decode UTF-8 and lower-case by the Unicode rules.
  auto verb = read_service_verb(protocol::SharedBytes::copy_of("OperServ \xc3\x89TAT"), protocol::Encoding::Utf8);
  EXPECT_EQ(verb.verb, "\xc3\xa9tat");
}

TEST_F(ServiceInterpreterTest, HelpAndUnknownVerbsAnswerAsTheService) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto chan_help = send(alice, ServiceName::ChanServ, "ChanServ");
  ASSERT_EQ(chan_help.size(), 24u);
  EXPECT_EQ(chan_help[1], from("ChanServ", std::string(32, '-')));
  EXPECT_EQ(send(alice, ServiceName::OperServ, "OperServ HeLp me please").size(), 29u);
  EXPECT_EQ(send(alice, ServiceName::NickServ, "NickServ HELP").size(), 8u);
  EXPECT_EQ(send(alice, ServiceName::MsgServ, "MsgServ").size(), 11u);

  EXPECT_EQ(send(alice, ServiceName::ChanServ, "ChanServ foo"),
            (std::vector<DatabaseFrame>{from("ChanServ", "Invalid command [foo]")}));
  EXPECT_EQ(send(alice, ServiceName::OperServ, "OperServ FOO bar"),
            (std::vector<DatabaseFrame>{from("OperServ", "Invalid command [foo]")}));
  EXPECT_EQ(send(alice, ServiceName::NickServ, "NickServ helpme"),
            (std::vector<DatabaseFrame>{from("NickServ", "Invalid command [helpme]")}));
  EXPECT_EQ(send(alice, ServiceName::MsgServ, "MsgServ nope"),
            (std::vector<DatabaseFrame>{from("MsgServ", "Invalid command [nope]")}));
  EXPECT_EQ(last_outcome_, CommandOutcome::Done);
  EXPECT_TRUE(executor_.seen().empty());
}

TEST_F(ServiceInterpreterTest, VerbsWithoutEffectAnswerNothing) {
  auto alice = log_in("alice", registry::kLevelAdmin);
  for (auto payload : {"OperServ userlist", "OperServ setvar max_users=3"}) {
    EXPECT_TRUE(send(alice, ServiceName::OperServ, payload).empty()) << payload;
  }
  for (auto payload : {"ChanServ muzzle #room bob", "ChanServ unmuzzle"}) {
    EXPECT_TRUE(send(alice, ServiceName::ChanServ, payload).empty()) << payload;
  }
  EXPECT_TRUE(executor_.seen().empty());
}

TEST_F(ServiceInterpreterTest, MsgServSwitchedOffAnswersOfflineToEveryVerb) {
  auto alice = log_in("alice", registry::kLevelUser);
  settings_->message_service.store(false);
  for (auto payload : {"MsgServ help", "MsgServ read", "MsgServ"}) {
    EXPECT_EQ(send(alice, ServiceName::MsgServ, payload), (std::vector<DatabaseFrame>{from("MsgServ", "Offline!")}));
  }
}

TEST_F(ServiceInterpreterTest, ChannelAndAdministrativeVerbsRunAsNestedCommands) {
  auto alice = log_in("alice", registry::kLevelAdmin);
  executor_.answer = {*protocol::encode_typed_frame(205, "ChanServ done", 8192)};
  executor_.outcome = static_cast<CommandOutcome>(42);

  struct Case {
    ServiceName service;
    std::string_view payload;
    SessionCommandKind kind;
    std::uint16_t type;
    std::string_view nested_payload;
    bool parsed;
  };
  const Case cases[] = {
      {ServiceName::ChanServ, "ChanServ kick #room bob too loud", SessionCommandKind::ClientMessage, 829,
       "#room bob too loud", true},
      {ServiceName::ChanServ, "ChanServ kick", SessionCommandKind::ClientMessage, 829, "", false},
      {ServiceName::ChanServ, "ChanServ voice #room bob", SessionCommandKind::ClientMessage, 10211, "#room bob",
       true},
      {ServiceName::OperServ, "OperServ kick #room bob", SessionCommandKind::ClientMessage, 829, "#room bob", true},
      {ServiceName::OperServ, "OperServ cbanlist #room", SessionCommandKind::ClientMessage, 420, "#room", true},
      {ServiceName::OperServ, "OperServ nuke bob", SessionCommandKind::ClientMessage, 611, "bob", true},
      {ServiceName::OperServ, "OperServ nuke", SessionCommandKind::ClientMessage, 611, "", false},
      {ServiceName::OperServ, "OperServ um +error", SessionCommandKind::ClientMessage, 10203, "+error", false},
      {ServiceName::OperServ, "OperServ reconfig x", SessionCommandKind::ClientMessage, 800, "", false},
      {ServiceName::OperServ, "OperServ restart", SessionCommandKind::ClientMessage, 8104, "", false},
      {ServiceName::OperServ, "OperServ whowas bob", SessionCommandKind::ClientMessage, 10121, "bob", true},
      {ServiceName::OperServ, "OperServ blocklist", SessionCommandKind::ClientMessage, 8107, "", true},
      {ServiceName::NickServ, "NickServ um", SessionCommandKind::ClientMessage, 10203, "", false},
      {ServiceName::NickServ, "NickServ ghost", SessionCommandKind::ClientMessage, 8120, "", true},
      {ServiceName::NickServ, "NickServ ghost bob", SessionCommandKind::ClientMessage, 8120, "bob", true},
  };
  for (const auto& c : cases) {
    auto frames = send(alice, c.service, c.payload);
    EXPECT_EQ(frames, (std::vector<DatabaseFrame>{{205, "ChanServ done"}})) << c.payload;
    EXPECT_EQ(last_outcome_, static_cast<CommandOutcome>(42)) << c.payload;
    auto seen = executor_.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, c.kind) << c.payload;
    EXPECT_EQ(seen.back().type, c.type) << c.payload;
    EXPECT_EQ(seen.back().payload, c.nested_payload) << c.payload;
    EXPECT_EQ(seen.back().parsed, c.parsed) << c.payload;
    EXPECT_EQ(seen.back().service, c.service) << c.payload;
  }
}

TEST_F(ServiceInterpreterTest, LinksCarryTheRequestTimeAndWhowasNeedsAName) {
  auto alice = log_in("alice", registry::kLevelAdmin);
  send(alice, ServiceName::OperServ, "OperServ links");
  ASSERT_EQ(executor_.seen().size(), 1u);
  EXPECT_EQ(executor_.seen()[0].kind, SessionCommandKind::ClientMessage);
  EXPECT_GT(executor_.seen()[0].request_time, 1'700'000'000u);

  EXPECT_EQ(send(alice, ServiceName::OperServ, "OperServ whowas"),
            (std::vector<DatabaseFrame>{from("OperServ", "wrong number of arguments")}));
  EXPECT_EQ(executor_.seen().size(), 1u);
}

TEST_F(ServiceInterpreterTest, NickServPasswordNeedsTheSameEntryTwice) {
  auto alice = log_in("alice", registry::kLevelUser);
  const std::string prompt = "Please type \"register <pass>\" once more to confirm.";
  executor_.answer = {*protocol::encode_typed_frame(205, "NickServ changed", 8192)};

  EXPECT_TRUE(send(alice, ServiceName::NickServ, "NickServ pass").empty());
  EXPECT_EQ(send(alice, ServiceName::NickServ, "NickServ pass secret1"),
            (std::vector<DatabaseFrame>{from("NickServ", prompt)}));
  EXPECT_EQ(send(alice, ServiceName::NickServ, "NickServ pass secret2"),
            (std::vector<DatabaseFrame>{from("NickServ", "That does not match the password you typed before.")}));
  // The mismatch used the held entry up: the next one is a first entry.
  EXPECT_EQ(send(alice, ServiceName::NickServ, "NickServ pass secret2"),
            (std::vector<DatabaseFrame>{from("NickServ", prompt)}));
  EXPECT_TRUE(executor_.seen().empty());
  EXPECT_EQ(send(alice, ServiceName::NickServ, "NickServ pass secret2"),
            (std::vector<DatabaseFrame>{from("NickServ", "Password confirmed."), {205, "NickServ changed"}}));
  auto seen = executor_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, SessionCommandKind::ClientMessage);
  EXPECT_EQ(seen[0].payload, "secret2");
  EXPECT_EQ(seen[0].service, ServiceName::NickServ);

  // After the executor's failure value nothing more is sent.
  executor_.outcome = CommandOutcome::FailedWithoutReply;
  send(alice, ServiceName::NickServ, "NickServ pass other");
  EXPECT_TRUE(send(alice, ServiceName::NickServ, "NickServ pass other").empty());
  EXPECT_EQ(last_outcome_, CommandOutcome::FailedWithoutReply);
}

TEST_F(ServiceInterpreterTest, ChanServPointArgumentRefusalSendsThePackTextAsWritten) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto stored = points::read_points_settings(*database_);
  ASSERT_TRUE(stored);
  auto settings = stored->settings;
  settings.enabled = true;
  ASSERT_TRUE(points::write_points_settings(*database_, stored->revision, settings));
  texts::PackEntries pack;
  pack[{"Share", "SHARE_INVALID_ARGUMENTS"}] = "which {amount}?";
  texts::build_override_table(pack);
  auto refused = send(alice, ServiceName::ChanServ, "ChanServ point #room");
  texts::install_override_table(nullptr);
  EXPECT_EQ(refused, (std::vector<DatabaseFrame>{from("ChanServ", "which {amount}?")}));
}

TEST_F(ServiceInterpreterTest, ChanServPointChecksItsArgumentsAndTheSwitch) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto stored = points::read_points_settings(*database_);
  ASSERT_TRUE(stored);
  auto settings = stored->settings;
  settings.enabled = false;
  auto written = points::write_points_settings(*database_, stored->revision, settings);
  ASSERT_TRUE(written);
  EXPECT_EQ(send(alice, ServiceName::ChanServ, "ChanServ point"),
            (std::vector<DatabaseFrame>{from("ChanServ", "This feature is currently disabled")}));
  settings.enabled = true;
  ASSERT_TRUE(points::write_points_settings(*database_, written->revision, settings));
  EXPECT_EQ(send(alice, ServiceName::ChanServ, "ChanServ point #room"),
            (std::vector<DatabaseFrame>{from("ChanServ", "Invalid arguments")}));
  // A target nobody is logged in as gets no answer.
  EXPECT_TRUE(send(alice, ServiceName::ChanServ, "ChanServ point #room bob 5").empty());
}


TEST_F(ServiceInterpreterTest, NickServRegisterGatesOnLevelAndRegistersTheOwnNick) {
  auto leech = log_in("leech", registry::kLevelLeech);
  auto user = log_in("usr", registry::kLevelUser);
  const std::vector<DatabaseFrame> refused{from("NickServ", "Password confirmed."), from("NickServ", "permission denied")};
  for (auto* terminal : {&leech, &user}) {
    send(*terminal, ServiceName::NickServ, "NickServ register secret1");
    EXPECT_EQ(send(*terminal, ServiceName::NickServ, "NickServ register secret1"), refused);
  }
  EXPECT_TRUE(executor_.seen().empty());

  // A password typed first with "pass" is confirmed by "register".
  allow_register_ = true;
  send(user, ServiceName::NickServ, "NickServ pass secret1");
  auto frames = send(user, ServiceName::NickServ, "NickServ register secret1");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), from("NickServ", "Password confirmed."));
  ASSERT_EQ(executor_.seen().size(), 1u);
  EXPECT_EQ(executor_.seen()[0].kind, SessionCommandKind::ClientMessage);
  auto account = persistence::find_registered_user_by_key(*database_, "usr");
  ASSERT_TRUE(account);
  ASSERT_TRUE(*account) << frames.size();
  EXPECT_EQ((*account)->level, 1);
}

// The linked servers learn of the registration from the verb's arguments,
// not from the nick alone.
TEST_F(ServiceInterpreterTest, NickServRegisterPassesItsArgumentsToTheLinkedServers) {
  install_relay();
  allow_register_ = true;
  auto user = log_in("usr", registry::kLevelUser);
  send(user, ServiceName::NickServ, "NickServ register secret1");
  send(user, ServiceName::NickServ, "NickServ register secret1");
  auto account = persistence::find_registered_user_by_key(*database_, "usr");
  ASSERT_TRUE(account);
  ASSERT_TRUE(*account);
  std::lock_guard lock(relay_->mutex);
  EXPECT_EQ(relay_->broadcasts, (std::vector<testing::DatabaseRecordingRelay::Broadcast>{{10200, "usr", "secret1"}}));
}

TEST_F(ServiceInterpreterTest, NickServRegisterOfARegisteredModeratorOnlyChangesThePassword) {
  add_account("mod", 2, 7);
  auto mod = log_in("mod", registry::kLevelModerator, 0, protocol::Encoding::Cp932, 7);
  send(mod, ServiceName::NickServ, "NickServ register secret1");
  EXPECT_EQ(send(mod, ServiceName::NickServ, "NickServ register secret1"),
            (std::vector<DatabaseFrame>{from("NickServ", "Password confirmed.")}));
  ASSERT_EQ(executor_.seen().size(), 1u);
  EXPECT_EQ(executor_.seen()[0].kind, SessionCommandKind::ClientMessage);
}


TEST_F(ServiceInterpreterTest, MsgServVerbsReachTheOfflineMessages) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  EXPECT_EQ(send(alice, ServiceName::MsgServ, "MsgServ WRITE bob see you"),
            (std::vector<DatabaseFrame>{from("MsgServ", "Message stored.")}));
  EXPECT_EQ(send(alice, ServiceName::MsgServ, "MsgServ write bob"),
            (std::vector<DatabaseFrame>{from("MsgServ", "wrong number of arguments")}));
  auto unread = send(bob, ServiceName::MsgServ, "MsgServ readnew");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_TRUE(unread[0].payload.ends_with(" <alice> see you")) << unread[0].payload;
  EXPECT_TRUE(send(bob, ServiceName::MsgServ, "MsgServ readnew2").empty());
  auto all = send(bob, ServiceName::MsgServ, "MsgServ READ");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].payload.starts_with("MsgServ old ")) << all[0].payload;
  EXPECT_EQ(send(bob, ServiceName::MsgServ, "MsgServ clear"),
            (std::vector<DatabaseFrame>{from("MsgServ", "Deleted every message.")}));
}


TEST_F(ServiceInterpreterTest, MsgServPassChangesWithoutADoubleEntry) {
  auto alice = log_in("alice", registry::kLevelUser);
  EXPECT_EQ(send(alice, ServiceName::MsgServ, "MsgServ pass"),
            (std::vector<DatabaseFrame>{from("MsgServ", "wrong number of arguments")}));
  // A refused password gets the frame a refused 701 gets.
  EXPECT_EQ(send(alice, ServiceName::MsgServ, "MsgServ pass ab"), (std::vector<DatabaseFrame>{{404, "Invalid arguments"}}));
  EXPECT_EQ(send(alice, ServiceName::MsgServ, "MsgServ pass newpass1 ignored"),
            (std::vector<DatabaseFrame>{from("MsgServ", "Password changed.")}));
  EXPECT_TRUE(executor_.seen().empty());
}

}  // namespace
}  // namespace brellix::features

// Text-command words of the service pseudo-users and NickServ's fallback answer.
namespace brellix::features {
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

class NickServFallback : public testing::EffectsTest {};

TEST_F(NickServFallback, HelpLinesForNoVerbAndInvalidCommandOtherwise) {
  auto runtime = delivered(builder());
  auto help = testing::split_runtime_frames(nickserv_fallback_reply(runtime, {205, bytes("NickServ")}, protocol::Encoding::Cp932));
  ASSERT_EQ(help.size(), 8u);
  for (const auto& frame : help) {
    EXPECT_EQ(frame.type, 205);
    EXPECT_TRUE(frame.payload.starts_with("NickServ ")) << frame.payload;
  }
  auto explicit_help = testing::split_runtime_frames(nickserv_fallback_reply(runtime, {205, bytes("NickServ HELP")}, protocol::Encoding::Cp932));
  EXPECT_EQ(explicit_help, help);

  auto invalid = testing::split_runtime_frames(nickserv_fallback_reply(runtime, {205, bytes("NickServ Foo bar")}, protocol::Encoding::Utf8));
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].type, 205);
  EXPECT_EQ(invalid[0].payload, "NickServ Invalid command [foo]");

  // An undecodable verb falls back to help.
  auto undecodable = nickserv_fallback_reply(runtime, {205, bytes("NickServ \xff")}, protocol::Encoding::Utf8);
  EXPECT_EQ(undecodable.size(), 8u);
}

}  // namespace
}  // namespace brellix::features
