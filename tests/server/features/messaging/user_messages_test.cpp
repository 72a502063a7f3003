#include "features/messaging/user_messages.h"

#include <gtest/gtest.h>

#include "features/messaging/private_message_services.h"
#include "features/messaging/private_messages.h"
#include "messages_fixture.h"
#include "registry/login_check.h"
#include "registry/terminal_preferences.h"
#include "server/features/command/commands_fixture.h"
#include "testkit/guild_fixture.h"

namespace brellix::features {
namespace {

using message_testing::DatabaseFrame;
using MessageFrames = std::vector<DatabaseFrame>;

constexpr std::uint64_t kErrorOff = 0x2;
constexpr std::uint64_t kMsgOff = 0x20000;
// "あ" in UTF-8 and in CP932.
constexpr std::string_view kUtf8A = "\xe3\x81\x82";
constexpr std::string_view kCp932A = "\x82\xa0";

struct RecordingRemote : RemoteUserDelivery {
  std::vector<std::string> seen;
  bool take = true;
  runtime::Awaitable<bool> deliver_to_remote_user(std::string stored_name, std::uint16_t type,
                                                  std::string payload) override {
    seen.push_back(stored_name + " " + std::to_string(type) + " " + payload);
    co_return take;
  }
};

class UserMessagesTest : public message_testing::MessagesTest {
 protected:
  UserMessageCommand command(const message_testing::DatabaseTerminal& from, std::uint16_t type, std::string_view payload,
                             protocol::Encoding encoding = protocol::Encoding::Cp932) {
    return {from.key, {type, protocol::SharedBytes::copy_of(payload)}, encoding, std::nullopt};
  }
  MessageFrames replies(const MessageReplies& result) {
    EXPECT_TRUE(result.has_value());
    return result ? message_testing::split_database_frames(*result) : MessageFrames{};
  }
  void add_remote(std::string nick, std::uint64_t level) {
    registry::RemoteUserRecord record;
    record.nick = std::move(nick);
    record.level = level;
    record.link_generation = 3;
    record.route_id = 5;
    ASSERT_TRUE(remote_users_->register_remote_user(record));
    ASSERT_TRUE(remote_users_->set_link_owner(5, registry::LinkOwner{"peer", "alias", 3, 0}).has_value());
  }

  RecordingRemote remote_;
};

TEST_F(UserMessagesTest, PingReachesEveryTerminalInItsOwnEncoding) {
  auto alice = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Utf8);
  auto bob_utf8 = log_in("bob", registry::kLevelUser, 0, protocol::Encoding::Utf8, 7);
  auto bob_cp932 = log_in("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
  auto result = run(relay_user_ping(runtime(), command(alice, 751, "bob " + std::string(kUtf8A), protocol::Encoding::Utf8)));
  EXPECT_EQ(replies(result), MessageFrames{});
  EXPECT_EQ(message_testing::drain_database(bob_utf8), (MessageFrames{{751, "alice " + std::string(kUtf8A)}}));
  EXPECT_EQ(message_testing::drain_database(bob_cp932), (MessageFrames{{751, "alice " + std::string(kCp932A)}}));

  // The answer comes back naming the other side.
  run(relay_user_ping(runtime(), command(bob_cp932, 752, "alice")));
  EXPECT_EQ(message_testing::drain_database(alice), (MessageFrames{{752, "bob"}}));
}

TEST_F(UserMessagesTest, PingToSomeoneWhoIgnoresAUserLooksOffline) {
  auto user = log_in("user", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  auto target = log_in("target", registry::kLevelUser);
  ASSERT_TRUE(registry::add_ignored_name(*registry_, target.key, "user", std::nullopt));
  ASSERT_TRUE(registry::add_ignored_name(*registry_, target.key, "mod", std::nullopt));
  EXPECT_EQ(replies(run(relay_user_ping(runtime(), command(user, 751, "target")))),
            (MessageFrames{{404, "user target is not online"}}));
  EXPECT_EQ(replies(run(relay_user_ping(runtime(), command(mod, 751, "target")))), MessageFrames{});
  EXPECT_EQ(message_testing::drain_database(target), (MessageFrames{{751, "mod"}}));
}

TEST_F(UserMessagesTest, PingToUnknownServerRemoteAndGuildUsers) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, kErrorOff);
  for (std::string_view payload : {"SeRvEr", "server x"}) {
    EXPECT_EQ(replies(run(relay_user_ping(runtime(), command(alice, 752, payload)))), MessageFrames{}) << payload;
    EXPECT_EQ(replies(run(relay_user_ping(runtime(), command(alice, 751, payload)))), MessageFrames{}) << payload;
  }
  EXPECT_EQ(replies(run(relay_user_ping(runtime(), command(alice, 751, "nobody")))),
            (MessageFrames{{404, "user nobody is not online"}}));
  EXPECT_EQ(replies(run(relay_user_ping(runtime(), command(quiet, 751, "nobody")))), MessageFrames{});

  add_remote("faraway", 1);
  EXPECT_EQ(replies(run(relay_user_ping(runtime(), command(alice, 751, "faraway 12"), &remote_))), MessageFrames{});
  EXPECT_EQ(remote_.seen, (std::vector<std::string>{"faraway 751 alice 12"}));

  // A user of a guild peer that offers im gets the ping through the guild;
  // one whose peer does not is answered as offline.
  auto guild = std::make_shared<features::testing::FakeGuild>();
  guild->users.push_back(features::testing::guild_user("peer.example", "peeruser"));
  guild->users.push_back(features::testing::guild_user("mute.example", "muteuser"));
  auto queue = guild->connect_peer("peer.example", {1});
  auto mute_queue = guild->connect_peer("mute.example", {0});
  auto with_guild = runtime();
  with_guild.guild_service = guild;
  EXPECT_EQ(replies(run(relay_user_ping(with_guild, command(alice, 751, "peeruser 7")))), MessageFrames{});
  EXPECT_EQ(replies(run(relay_user_ping(with_guild, command(alice, 751, "muteuser")))),
            (MessageFrames{{404, "user muteuser is not online"}}));
  EXPECT_EQ(features::testing::drain_texts(queue),
            (std::vector<std::string>{"9080 home.example alice 751 0 0 peeruser 7"}));
  EXPECT_TRUE(features::testing::drain_texts(mute_queue).empty());
}

TEST_F(UserMessagesTest, DataPortErrorReachesEveryTerminalOrAnswersOffline) {
  auto alice = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Utf8);
  auto bob_one = log_in("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
  auto bob_two = log_in("bob", registry::kLevelUser, 0, protocol::Encoding::Utf8, 7);
  auto result = run(relay_data_port_error(runtime(), command(alice, 626, "bob " + std::string(kUtf8A), protocol::Encoding::Utf8)));
  EXPECT_EQ(replies(result), MessageFrames{});
  EXPECT_EQ(message_testing::drain_database(bob_one), (MessageFrames{{626, "alice " + std::string(kCp932A)}}));
  EXPECT_EQ(message_testing::drain_database(bob_two), (MessageFrames{{626, "alice " + std::string(kUtf8A)}}));

  // An extra text without a CP932 form reaches only the UTF-8 terminal.
  run(relay_data_port_error(runtime(), command(alice, 626, "bob \xc3\xa9", protocol::Encoding::Utf8)));
  EXPECT_EQ(message_testing::drain_database(bob_one), MessageFrames{});
  EXPECT_EQ(message_testing::drain_database(bob_two), (MessageFrames{{626, "alice \xc3\xa9"}}));

  EXPECT_EQ(replies(run(relay_data_port_error(runtime(), command(alice, 626, "SERVER")))), MessageFrames{});
  EXPECT_EQ(replies(run(relay_data_port_error(runtime(), command(alice, 626, "nobody", protocol::Encoding::Utf8)))),
            (MessageFrames{{404, "user nobody is not online"}}));

  // A target that does not decode: the raw bytes answer, unless ERROR is off.
  auto plain = log_in("plain", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, kErrorOff);
  EXPECT_EQ(replies(run(relay_data_port_error(runtime(), command(plain, 626, "\x81")))),
            (MessageFrames{{404, "user \x81 is not online"}}));
  EXPECT_EQ(replies(run(relay_data_port_error(runtime(), command(quiet, 626, "\x81")))), MessageFrames{});
}

TEST_F(UserMessagesTest, RedirectAndCycleRights) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto elite = log_in("elite", registry::kLevelElite);
  auto other_elite = log_in("other", registry::kLevelElite);
  auto console = log_in("console", registry::kLevelConsole);
  auto user_one = log_in("user", registry::kLevelUser, 0, protocol::Encoding::Cp932, 8);
  auto user_two = log_in("user", registry::kLevelUser, 0, protocol::Encoding::Cp932, 8);
  struct Case {
    const message_testing::DatabaseTerminal* from;
    std::uint16_t type;
    std::string_view payload;
    MessageFrames reply;
  };
  const Case cases[] = {
      {&mod, 821, "user host 8888", {{404, "permission denied"}}},
      {&elite, 821, "other host 8888", {{404, "permission denied"}}},
      {&elite, 821, "user", {{404, "wrong number of arguments"}}},
      {&elite, 821, "nobody host 1", {{404, "user nobody is not online"}}},
      {&console, 821, "other host 8888", {}},
      {&console, 821, "other host2", {}},
      {&elite, 822, "user meta \"x y\"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_testing::split_database_frames(run(redirect_or_cycle_user(runtime(), command(*c.from, c.type, c.payload)))),
              c.reply)
        << c.payload;
  }
  EXPECT_EQ(message_testing::drain_database(other_elite), (MessageFrames{{821, "host 8888"}, {821, "host2"}}));
  EXPECT_EQ(message_testing::drain_database(user_one), (MessageFrames{{822, "meta \"x y\""}}));
  EXPECT_EQ(message_testing::drain_database(user_two), (MessageFrames{{822, "meta \"x y\""}}));
}

TEST_F(UserMessagesTest, AnonymousMessageRules) {
  auto user = log_in("user", registry::kLevelUser);
  auto elite = log_in("elite", registry::kLevelElite);
  auto mod = log_in("mod", registry::kLevelModerator);
  auto target_one = log_in("target", registry::kLevelUser, 0, protocol::Encoding::Cp932, 9);
  auto target_two = log_in("target", registry::kLevelUser, kMsgOff, protocol::Encoding::Utf8, 9);
  struct Case {
    const message_testing::DatabaseTerminal* from;
    std::string_view payload;
    MessageFrames reply;
  };
  const Case cases[] = {
      {&user, "target hello", {{404, "permission denied"}}},
      {&mod, "target hello", {{404, "permission denied"}}},
      {&elite, "mod hello", {{404, "permission denied"}}},
      {&elite, "nobody hello", {{404, "user nobody is not online"}}},
      {&elite, "target", {}},
      {&elite, "target    ", {}},
      {&elite, "", {{404, "Invalid arguments"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replies(run(send_anonymous_private_message(runtime(), command(*c.from, 8121, c.payload)))), c.reply)
        << c.payload;
  }
  EXPECT_EQ(message_testing::drain_database(target_one), MessageFrames{});
  EXPECT_EQ(message_testing::drain_database(mod), MessageFrames{});

  // Every terminal gets it, one that hides MSG too.
  EXPECT_EQ(replies(run(send_anonymous_private_message(runtime(), command(elite, 8121, "target hi there")))), MessageFrames{});
  EXPECT_EQ(message_testing::drain_database(target_one), (MessageFrames{{205, "Server hi there"}}));
  EXPECT_EQ(message_testing::drain_database(target_two), (MessageFrames{{205, "Server hi there"}}));
}

TEST_F(UserMessagesTest, AnonymousTextIsCutAtACharacterBoundary) {
  auto elite = log_in("elite", registry::kLevelElite, 0, protocol::Encoding::Utf8);
  auto target = log_in("target", registry::kLevelUser);
  auto small = runtime();
  small.max_payload = 12;  // "Server " and five bytes: two CP932 characters fit
  std::string payload = "target " + std::string(kUtf8A) + std::string(kUtf8A) + std::string(kUtf8A);
  EXPECT_EQ(replies(run(send_anonymous_private_message(small, command(elite, 8121, payload, protocol::Encoding::Utf8)))), MessageFrames{});
  EXPECT_EQ(message_testing::drain_database(target), (MessageFrames{{205, "Server " + std::string(kCp932A) + std::string(kCp932A)}}));
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class MessageCommandsTest : public testing::CommandsTest {
 protected:
  // The network executor, with the private-message services installed first.
  auto network_with_private_messages() {
    services_.commands.private_messages =
        std::make_shared<features::PrivateMessageServices>(runtime(), features::PrivateMessageServiceParts{});
    return network();
  }
};

// A private message to a service pseudo-user, in any ASCII case, is a verb;
// a verb that stands for another command runs that command nested through
// the same executor, and the nested command answers as the service.
TEST_F(MessageCommandsTest, ServiceMessagesRunTheirVerbsNested) {
  auto executor = network_with_private_messages();
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);

  auto nested = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 205, "oPeRsErV nuke bob"));
  EXPECT_EQ(nested.outcome, CommandOutcome::Done);
  EXPECT_EQ(nested.frames, (Frames{{205, "OperServ [alias] nuke failed: permission denied"}}));
  EXPECT_FALSE(testing::drain(bob).closed);

  // An Elite's nuke through OperServ reaches the target.
  auto elite = log_in("boss", registry::kLevelElite);
  auto killed = execute(*executor, command_of(SessionCommandKind::ClientMessage, elite.key, 205, "OperServ nuke bob"));
  EXPECT_EQ(killed.outcome, CommandOutcome::Done);
  EXPECT_EQ(killed.frames, Frames{});
  EXPECT_TRUE(testing::drain(bob).closed);

  // Not a service: a name with the service's letters and one more is a user.
  auto lookalike = log_in("nickservx", registry::kLevelUser);
  auto plain = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 205, "nickservx hello"));
  EXPECT_EQ(plain.frames, Frames{});
  EXPECT_EQ(testing::drain(lookalike).frames, (Frames{{205, "alice hello"}}));
}

// With the private-message services installed, a message to an ordinary
// user is delivered by the private-message operation; a service verb still
// goes to its interpreter and never through that operation.
TEST_F(MessageCommandsTest, PrivateMessagesAreDeliveredThroughTheOperation) {
  auto executor = network_with_private_messages();
  auto alice = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 4);
  // Alice's other terminal gets the copies of what she sends.
  auto alice_elsewhere = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 4);
  auto bob = log_in("Bob", registry::kLevelUser);

  auto sent = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 205, "bob hello there"));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  EXPECT_EQ(sent.frames, Frames{});
  EXPECT_EQ(testing::drain(bob).frames, (Frames{{205, "alice hello there"}}));
  EXPECT_EQ(testing::drain(alice_elsewhere).frames, (Frames{{205, "Bob hello there"}}));

  // The session's parsed fields travel with the command and are what is
  // delivered: the payload is not parsed a second time.
  auto parsed = command_of(SessionCommandKind::ClientMessage, alice.key, 205, "bob hello there");
  parsed.parsed = protocol::PrivateMessage{protocol::SharedBytes::copy_of("bob"),
                                           protocol::SharedBytes::copy_of("as parsed"), parsed.message.payload};
  EXPECT_EQ(execute(*executor, std::move(parsed)).frames, Frames{});
  EXPECT_EQ(testing::drain(bob).frames, (Frames{{205, "alice as parsed"}}));
  EXPECT_EQ(testing::drain(alice_elsewhere).frames, (Frames{{205, "Bob as parsed"}}));

  // Nobody of that name: the sender is told the user is not online, and the
  // message service keeps the message for a later login.
  auto offline = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 205, "nobody hi"));
  EXPECT_EQ(offline.outcome, CommandOutcome::Done);
  EXPECT_EQ(offline.frames, (Frames{{404, "user nobody is not online"}, {205, "MsgServ Message stored."}}));

  // A service verb is unchanged, and makes no copy of a private message.
  (void)testing::drain(alice_elsewhere);
  auto verb = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 205, "OperServ nuke Bob"));
  EXPECT_EQ(verb.frames, (Frames{{205, "OperServ [alias] nuke failed: permission denied"}}));
  EXPECT_TRUE(testing::drain(alice_elsewhere).frames.empty());
  EXPECT_TRUE(testing::drain(bob).frames.empty());
}

// The plain-call form that a session's reader uses answers and delivers as
// the handler does, whether the message ends at once (a local user) or must
// wait (nobody of that name: the offline store), and leaves the command
// untouched for the handler where it has no such form.
TEST_F(MessageCommandsTest, ThePlainCallFormAnswersAndDeliversAsTheHandlerDoes) {
  auto executor = network_with_private_messages();
  auto alice = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 4);
  auto alice_elsewhere = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 4);
  auto bob = log_in("Bob", registry::kLevelUser);
  // What the plain call answered; nothing when it declined the command.
  auto direct = [&](session_command::SessionCommand command) -> std::optional<Sent> {
    auto run = executor->run_direct(command);
    if (!run) return std::nullopt;
    Sent sent;
    session_command::DirectReply reply;
    if (auto* rest = std::get_if<runtime::Awaitable<session_command::DirectReply>>(&*run)) {
      reply = this->run(std::move(*rest));
    } else {
      reply = std::move(std::get<session_command::DirectReply>(*run));
    }
    if (reply) sent.frames = testing::split_frames(*reply);
    return sent;
  };
  struct Case {
    std::string_view payload;
    Frames answer;
    Frames to_bob;
    Frames to_elsewhere;
  };
  const Case cases[] = {
      {"bob hello there", {}, {{205, "alice hello there"}}, {{205, "Bob hello there"}}},
      {"bob    ", {}, {}, {}},
      {"nobody hi", {{404, "user nobody is not online"}, {205, "MsgServ Message stored."}}, {}, {{205, "nobody hi"}}},
  };
  for (const auto& c : cases) {
    for (bool plain : {false, true}) {
      auto command = command_of(SessionCommandKind::ClientMessage, alice.key, 205, c.payload);
      std::optional<Sent> sent = plain ? direct(std::move(command)) : execute(*executor, std::move(command));
      ASSERT_TRUE(sent) << c.payload;
      EXPECT_EQ(sent->frames, c.answer) << c.payload << " plain=" << plain;
      EXPECT_EQ(testing::drain(bob).frames, c.to_bob) << c.payload << " plain=" << plain;
      EXPECT_EQ(testing::drain(alice_elsewhere).frames, c.to_elsewhere) << c.payload << " plain=" << plain;
    }
  }

  // A service verb and a refused payload are the handler's: declined, with
  // nothing sent and the command as it came.
  for (auto kind : {SessionCommandKind::ClientMessage, SessionCommandKind::RefusedPayload}) {
    auto command = command_of(kind, alice.key, 205, kind == SessionCommandKind::ClientMessage ? "OperServ nuke Bob" : "");
    command.parsed = protocol::PrivateMessage{protocol::SharedBytes::copy_of("OperServ"),
                                              protocol::SharedBytes::copy_of("nuke Bob"), command.message.payload};
    EXPECT_FALSE(executor->run_direct(command));
    ASSERT_TRUE(command.parsed);
    EXPECT_TRUE(std::holds_alternative<protocol::PrivateMessage>(*command.parsed));
  }
  EXPECT_TRUE(testing::drain(bob).frames.empty());
  EXPECT_TRUE(testing::drain(alice_elsewhere).frames.empty());
}

TEST_F(MessageCommandsTest, RepeatedLoginIsAnsweredAndRemembersTheAddressWhenAsked) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto command = [&] {
    auto c = command_of(SessionCommandKind::RepeatedLogin, alice.key, 2, "alice pw 0 \"client\" 0");
    c.peer = session_command::PeerAddress::v4({198, 51, 100, 9}, 4000);
    return c;
  };
  const auto address = registry::PeerAddress::v4(198, 51, 100, 9);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  EXPECT_EQ(execute(command()).frames, (Frames{{0, "Already logged in"}}));
  EXPECT_FALSE(login_auth_->recent_addresses()->contains(address, now));

  auto on = std::make_shared<std::atomic<bool>>(true);
  services_.remember_recent_addresses = on;
  EXPECT_EQ(execute(command()).frames, (Frames{{0, "Already logged in"}}));
  EXPECT_TRUE(login_auth_->recent_addresses()->contains(address, now));
}

// Announcements are for Admins and above, wallops for Moderators and above;
// a refused sender is told, a quiet one is not.
TEST_F(MessageCommandsTest, WallopAndAnnouncementLevels) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto admin = log_in("admin", registry::kLevelAdmin);
  auto listener = log_in("carol", registry::kLevelModerator);

  auto refused = execute(command_of(SessionCommandKind::ClientMessage, mod.key, 628, "hello all"));
  EXPECT_EQ(refused.frames, (Frames{{404, "permission denied"}}));
  EXPECT_TRUE(testing::drain(listener).frames.empty());

  auto announced = execute(command_of(SessionCommandKind::ClientMessage, admin.key, 628, "hello all"));
  EXPECT_EQ(announced.outcome, CommandOutcome::Done);
  EXPECT_EQ(announced.frames, Frames{});
  EXPECT_FALSE(testing::drain(listener).frames.empty());

  auto wallop = execute(command_of(SessionCommandKind::ClientMessage, mod.key, 627, "ops only"));
  EXPECT_EQ(wallop.outcome, CommandOutcome::Done);
  EXPECT_FALSE(testing::drain(listener).frames.empty());

  // A sender whose session is ending reaches nobody and gets an empty list.
  const auto gone = gone_key();
  for (auto [kind, type] : {std::pair{SessionCommandKind::ClientMessage, 627}, {SessionCommandKind::ClientMessage, 628}}) {
    auto late = execute(command_of(kind, gone, static_cast<std::uint16_t>(type), "late"));
    EXPECT_EQ(late.outcome, CommandOutcome::Done);
    EXPECT_EQ(late.frames, Frames{});
  }
  EXPECT_TRUE(testing::drain(listener).frames.empty());
}

TEST_F(MessageCommandsTest, PingReachesTheTarget) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  auto sent = execute(command_of(SessionCommandKind::ClientMessage, alice.key, 751, "bob"));
  EXPECT_EQ(sent.frames, Frames{});
  EXPECT_EQ(testing::drain(bob).frames, (Frames{{751, "alice"}}));
}

}  // namespace
}  // namespace brellix::features
