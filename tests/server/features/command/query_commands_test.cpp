// The legacy server variables, the message of the day, whois and whowas:
// level and argument order, the reply route and the quiet rule, over the
// real registry, settings store and accounts.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "commands_fixture.h"
#include "features/command/handler_services.h"
#include "server/registry/shared_files.h"
#include "server/shares/share_test_support.h"
#include "settings/store/legacy_config_vars.h"
#include "settings/store/snapshot_load.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::ReplyRoute;
using session_command::ServiceName;
using session_command::SessionCommandKind;
using testing::Frames;

class QueryCommandsTest : public testing::CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ASSERT_TRUE(settings::load_or_bootstrap_settings_snapshot(*database_, "srv"));
    auto context = std::make_shared<settings::LegacyConfigContext>();
    context->database = *database_;
    context->channel_policy.load = [] {
      return std::expected<settings::ChannelPolicyUpdate, settings::ChannelPolicyFailure>(
          settings::ChannelPolicyUpdate{1, settings::ChannelPolicyValues{true, 3, 100, 512, false, 4}});
    };
    services_.commands.legacy_config = context;
  }

  testing::CommandsTest::Sent variable(const registry::SessionKey& key, std::string_view payload,
                                       std::optional<ReplyRoute> route = std::nullopt) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, 810, payload);
    command.reply_route = std::move(route);
    return execute(std::move(command));
  }
  testing::CommandsTest::Sent whois(const registry::SessionKey& key, std::string_view name,
                                    std::optional<ReplyRoute> route = std::nullopt) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, 603, name);
    command.reply_route = std::move(route);
    return execute(std::move(command));
  }
  static ReplyRoute operserv() { return ReplyRoute{ServiceName::OperServ}; }
};

TEST_F(QueryCommandsTest, ServerVariableLevelsComeBeforeArguments) {
  auto moderator = log_in("mod", registry::kLevelModerator);
  auto admin = log_in("adm", registry::kLevelAdmin);
  EXPECT_EQ(variable(moderator.key, "").frames, (Frames{{404, "permission denied"}})) << "even the list";
  EXPECT_EQ(variable(moderator.key, "max_share=5").frames, (Frames{{404, "permission denied"}}));

  auto list = variable(admin.key, "");
  ASSERT_TRUE(list.frames);
  EXPECT_GE(list.frames->size(), 17u);
  EXPECT_EQ(list.frames->front(), (testing::Frame{404, "max_clones = 3"}));

  EXPECT_EQ(variable(admin.key, "MAX_SHARE").frames, (Frames{{404, "max_share = 0"}}));
  EXPECT_EQ(variable(admin.key, "nonsense").frames, (Frames{{404, "No such variable."}}));
  EXPECT_EQ(variable(admin.key, "max_share=5").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(variable(admin.key, "max_share", operserv()).frames, (Frames{{205, "OperServ max_share = 0"}}));

  const auto gone = variable(gone_key(), "max_share");
  EXPECT_EQ(gone.outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_EQ(gone.frames, std::nullopt);
}

TEST_F(QueryCommandsTest, ServerVariableChangeIsAnnouncedNotConfirmed) {
  auto elite = log_in("boss", registry::kLevelElite);
  auto watcher = log_in("mod", registry::kLevelModerator);
  auto quiet = log_in("hush", registry::kLevelElite, registry::kModeError);
  // The first equals sign reads as a blank; the third word is ignored.
  EXPECT_EQ(variable(elite.key, "max_share = 5 extra").frames, Frames{});
  EXPECT_EQ(variable(elite.key, "max_share").frames, (Frames{{404, "max_share = 5"}}));
  EXPECT_EQ(testing::drain(watcher).frames, (Frames{{404, "boss changed max_share to 5"}}));

  EXPECT_EQ(variable(elite.key, "max_share=lots").frames, (Frames{{404, "Invalid value."}}));
  EXPECT_EQ(variable(elite.key, "a=b=c").frames, (Frames{{404, "Invalid value."}}));

  // Quiet and without a route: no texts, but the change stands.
  EXPECT_EQ(variable(quiet.key, "max_share=oops").frames, Frames{});
  EXPECT_EQ(variable(quiet.key, "max_share=7").frames, Frames{});
  EXPECT_EQ(variable(elite.key, "max_share").frames, (Frames{{404, "max_share = 7"}}));
  EXPECT_EQ(testing::drain(watcher).frames, (Frames{{404, "hush changed max_share to 7"}}));
}

TEST_F(QueryCommandsTest, MessageOfTheDayFollowsTheSenderCheck) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto motd = execute(command_of(SessionCommandKind::ClientMessage, alice.key, 621));
  ASSERT_TRUE(motd.frames);
  ASSERT_FALSE(motd.frames->empty());
  for (const auto& frame : *motd.frames) EXPECT_EQ(frame.type, 621);
  EXPECT_EQ(execute(command_of(SessionCommandKind::ClientMessage, gone_key(), 621)).frames, Frames{});
}

TEST_F(QueryCommandsTest, TheNextCommandCarriesTheServerNameOfItsIdentityCell) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto identity = std::make_shared<features::ServerIdentityCell>("srv");
  auto built = runtime();
  built.identity = identity;
  auto executor = make_network_executor(built, services_);
  auto server_line = [&] {
    auto motd = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 621));
    if (motd.frames) {
      for (const auto& frame : *motd.frames) {
        if (frame.payload.starts_with("server: ")) return frame.payload;
      }
    }
    return std::string();
  };
  // The cell's name serves as the alias too.
  EXPECT_EQ(server_line(), "server: srv");
  identity->set("renamed.example");
  EXPECT_EQ(server_line(), "server: renamed.example");
  EXPECT_EQ(features::clone_command_runtime(built).server_alias, "renamed.example");
}

TEST_F(QueryCommandsTest, WhoisArgumentsInvalidUsesThePreparedFrame) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  auto utf8 = command_of(SessionCommandKind::RefusedPayload, alice.key, 603);
  utf8.encoding = protocol::Encoding::Utf8;
  EXPECT_EQ(execute(std::move(utf8)).frames, (Frames{{404, "Invalid arguments"}}));
  EXPECT_EQ(execute(command_of(SessionCommandKind::RefusedPayload, quiet.key, 603)).frames, Frames{});
  EXPECT_EQ(execute(command_of(SessionCommandKind::RefusedPayload, gone_key(), 603)).frames, Frames{});
}

TEST_F(QueryCommandsTest, WhoisOfOneselfEndsWithTheStatistics) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto self = whois(alice.key, "ALICE");
  ASSERT_TRUE(self.frames);
  ASSERT_EQ(self.frames->size(), 2u);
  EXPECT_EQ(self.frames->at(0).type, 604);
  // The online time is counted in whole seconds of the real clock: 0, or 1
  // when the login and the whois fall on either side of a second.
  const std::string& payload = self.frames->at(0).payload;
  EXPECT_TRUE(payload.starts_with("ALICE \"User\" 0 ") || payload.starts_with("ALICE \"User\" 1 ")) << payload;
  // The detail tail of one's own whois: the address, ports, the contact
  // ("anon@" and the alias) and the alias as a User sees the server.
  EXPECT_NE(self.frames->at(0).payload.find(" 192.0.2.1 0 0 anon@alias alias"), std::string::npos)
      << self.frames->at(0).payload;
  EXPECT_EQ(self.frames->at(1), (testing::Frame{214, "1 0 0"}));

  auto routed = whois(alice.key, "alice", operserv());
  ASSERT_TRUE(routed.frames);
  ASSERT_EQ(routed.frames->size(), 1u) << "a typed whois has no statistics";
  EXPECT_EQ(routed.frames->front().type, 604);
}

TEST_F(QueryCommandsTest, WhoisOfOthersByLevel) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto moderator = log_in("mod", registry::kLevelModerator);
  auto watcher = log_in("watch", registry::kLevelModerator, registry::kModeWhois);
  auto cloaked = log_in("shade", registry::kLevelModerator);
  EXPECT_EQ(execute(command_of(SessionCommandKind::ClientMessage, cloaked.key, 652, "1")).frames, Frames{});
  testing::drain(moderator);
  testing::drain(watcher);

  // A User sees no detail tail and a cloaked user as unknown.
  auto plain = whois(alice.key, "mod");
  ASSERT_TRUE(plain.frames);
  ASSERT_EQ(plain.frames->size(), 1u);
  EXPECT_EQ(plain.frames->front().payload.rfind("mod \"Moderator\" ", 0), 0u);
  EXPECT_EQ(plain.frames->front().payload.find("192.0.2.1"), std::string::npos);
  // The Moderator looked up is told who asked.
  EXPECT_EQ(testing::drain(moderator).frames,
            (Frames{{404, "User alice (192.0.2.1) has requested your information."}}));
  EXPECT_TRUE(testing::drain(watcher).frames.empty());
  whois(alice.key, "watch");
  EXPECT_TRUE(testing::drain(watcher).frames.empty()) << "WHOIS switched off";

  EXPECT_EQ(whois(alice.key, "shade").frames,
            (Frames{{404, "User shade is not a known user."}, {404, "User is not currently online."}}));
  auto seen = whois(moderator.key, "shade");
  EXPECT_EQ(seen.outcome, CommandOutcome::Done);
  ASSERT_TRUE(seen.frames);
  ASSERT_EQ(seen.frames->size(), 1u);
  EXPECT_NE(seen.frames->front().payload.find("\"Active (cloaked)\""), std::string::npos);
  EXPECT_NE(seen.frames->front().payload.find(" srv"), std::string::npos) << "a Moderator sees the server name";
}

// The status text's shared-size line: the target's bytes over all of its
// terminals, labelled in the layout of the asker's client.
TEST_F(QueryCommandsTest, WhoisSharedSizeFollowsTheAskersClient) {
  shares::test::TempShareStore shares;
  auto client_of = [&](std::string nick, std::string client) {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = registry::kLevelUser;
    login.identity.client_info = std::move(client);
    auto key = registry_->reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
    EXPECT_TRUE(key);
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
    registry::AdmissionOptions options{nullptr, registry::PeerAddress::v4(192, 0, 2, 9), std::nullopt, 0, 0,
                                       std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(*key, std::move(login), std::move(egress), std::move(options));
    EXPECT_TRUE(open);
    return testing::TestTerminal{*key, *open, std::move(outbound), std::move(close_requests)};
  };
  auto bob = log_in("bob", registry::kLevelUser);
  shares::test::seed(shares.store, {bob.key.session_id.bytes, bob.key.generation}, "bob",
                     {shares::test::add("a.mp3", 3 << 20)});
  auto plain = client_of("alice", "WinMX 3.54");
  auto utatane = client_of("carol", "Utatane 1.0");
  auto rt = runtime();
  rt.share_store = std::make_shared<const shares::ShareStore>(shares.store);
  auto executor = make_network_executor(std::move(rt), services_);
  // Asked as UTF-8, so the answer's texts read back as written here.
  auto status_of = [&](const testing::TestTerminal& asker) {
    auto command = command_of(SessionCommandKind::ClientMessage, asker.key, 603, "bob");
    command.encoding = protocol::Encoding::Utf8;
    auto sent = execute(*executor, std::move(command));
    EXPECT_TRUE(sent.frames && sent.frames->size() == 1u);
    return sent.frames && !sent.frames->empty() ? sent.frames->front().payload : std::string();
  };
  EXPECT_NE(status_of(plain).find("\"Active\r\nShared Size: 3 MB\""), std::string::npos) << status_of(plain);
  EXPECT_NE(status_of(utatane).find("\"Active\r\n\u5171\u6709\u30b5\u30a4\u30ba\t\t: 3 MB\""), std::string::npos);
}

// The shared-file count of a whois is the user's count from the share store;
// without an answer from the store, 0.
TEST_F(QueryCommandsTest, WhoisSharedCountComesFromTheShareStore) {
  registry::testing::SharedFiles files;
  make_registry(files.index);
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  files.share_count(bob.key, "bob", 5);
  auto shared_of = [&] {
    auto sent = whois(alice.key, "bob");
    EXPECT_TRUE(sent.frames && !sent.frames->empty());
    return sent.frames && !sent.frames->empty() ? sent.frames->front().payload : std::string();
  };
  EXPECT_NE(shared_of().find("\"Active\" 5 0 0 "), std::string::npos) << shared_of();
  files.close();
  ::testing::internal::CaptureStderr();
  EXPECT_NE(shared_of().find("\"Active\" 0 0 0 "), std::string::npos) << shared_of();
  ::testing::internal::GetCapturedStderr();
}

// The console user has no session: its whois is built from the server's own
// values, with the detail tail for a Moderator only.
TEST_F(QueryCommandsTest, WhoisOfTheConsoleUser) {
  {
    auto guard = settings_->console_name.write();
    ASSERT_TRUE(guard);
    **guard = "Operator";
  }
  // A start time ahead of the clock shows 0 seconds online.
  services_.commands.start_time = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600);
  auto alice = log_in("alice", registry::kLevelUser);
  auto moderator = log_in("mod", registry::kLevelModerator);
  EXPECT_EQ(whois(alice.key, "OPERATOR").frames,
            (Frames{{604, "OPERATOR \"Console\" 0 \"\" \"Active\" 0 0 0 0 \"Console\""}}));
  EXPECT_EQ(whois(moderator.key, "operator").frames,
            (Frames{{604, "operator \"Console\" 0 \"\" \"Active\" 0 0 0 0 \"Console\" 0 0 0.0.0.0 0 0 anon@alias srv"}}));
}

// A user of a linked server: the 604 shows the share count its server
// announced, and a Moderator there is told who asked through its link, once;
// a User there is not told.
TEST_F(QueryCommandsTest, WhoisOfALinkedUserTellsALinkedModeratorThroughItsLink) {
  struct RecordingDelivery : features::RemoteUserDelivery {
    runtime::Awaitable<bool> deliver_to_remote_user(std::string stored_name, std::uint16_t message_type,
                                                    std::string payload) override {
      sent.push_back(stored_name + " " + std::to_string(message_type) + " " + payload);
      co_return true;
    }
    std::vector<std::string> sent;
  };
  auto delivery = std::make_shared<RecordingDelivery>();
  services_.commands.remote_users = delivery;
  ASSERT_TRUE(remote_users_->set_link_owner(2, registry::LinkOwner{"peer", "pr", 4, 0}).has_value());
  for (auto [nick, level] : {std::pair{"FarMod", 2u}, std::pair{"FarUser", 1u}}) {
    registry::RemoteUserRecord far;
    far.nick = nick;
    far.level = level;
    far.link_generation = 4;
    far.route_id = 2;
    far.status_figure_3 = 7;
    ASSERT_TRUE(remote_users_->register_remote_user(far));
  }
  auto alice = log_in("alice", registry::kLevelUser);

  EXPECT_EQ(whois(alice.key, "farmod").frames, (Frames{{604, "farmod \"Moderator\" 0 \"\" \"Remote\" 7 0 0 0 \"\""}}));
  EXPECT_EQ(delivery->sent, std::vector<std::string>{"FarMod 404 User alice (192.0.2.1) has requested your information."});
  delivery->sent.clear();
  EXPECT_EQ(whois(alice.key, "faruser").frames, (Frames{{604, "faruser \"User\" 0 \"\" \"Remote\" 7 0 0 0 \"\""}}));
  EXPECT_TRUE(delivery->sent.empty());
}

TEST_F(QueryCommandsTest, WhoisOfUnknownAndOfflineUsers) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  EXPECT_EQ(whois(alice.key, "nobody").frames,
            (Frames{{404, "User nobody is not a known user."}, {404, "User is not currently online."}}));
  EXPECT_EQ(whois(quiet.key, "nobody").frames, Frames{});
  EXPECT_EQ(whois(quiet.key, "nobody", operserv()).frames,
            (Frames{{205, "OperServ User nobody is not a known user."},
                    {205, "OperServ User is not currently online."}}));

  add_account("Sleeper", 3, 7, "pw123456");
  auto offline = whois(alice.key, "sleeper");
  ASSERT_TRUE(offline.frames);
  ASSERT_EQ(offline.frames->size(), 2u);
  EXPECT_EQ(offline.frames->at(0).type, 605);
  EXPECT_EQ(offline.frames->at(0).payload.rfind("sleeper \"Admin\" ", 0), 0u);
  EXPECT_EQ(offline.frames->at(1), (testing::Frame{404, "User is not currently online."}));

  // An empty name typed through a service is the wrong number of arguments.
  EXPECT_EQ(whois(alice.key, "", operserv()).frames, (Frames{{205, "OperServ wrong number of arguments"}}));
  EXPECT_EQ(whois(gone_key(), "alice").frames, Frames{});
}

TEST_F(QueryCommandsTest, WhowasByLevel) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto moderator = log_in("mod", registry::kLevelModerator);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  auto whowas = [&](const registry::SessionKey& key, std::string_view name) {
    return execute(command_of(SessionCommandKind::ClientMessage, key, 10121, name)).frames;
  };
  auto as_user = whowas(alice.key, "MOD");
  ASSERT_TRUE(as_user);
  ASSERT_EQ(as_user->size(), 1u);
  EXPECT_EQ(as_user->front().type, 10121);
  EXPECT_EQ(as_user->front().payload.rfind("mod 0 alias ", 0), 0u) << as_user->front().payload;
  // 192.0.2.1 as a + 256b + 65536c + 16777216d.
  const std::string number = std::to_string(192u + 0u * 256u + 2u * 65536u + 1u * 16777216u);
  auto as_moderator = whowas(moderator.key, "alice");
  ASSERT_TRUE(as_moderator);
  EXPECT_EQ(as_moderator->front().payload.rfind("alice " + number + " srv ", 0), 0u);

  EXPECT_EQ(whowas(alice.key, "nobody"), (Frames{{404, "User is not currently online."}}));
  EXPECT_EQ(whowas(quiet.key, "nobody"), Frames{});
  add_account("Sleeper", 1, 9, "pw123456");
  auto offline = whowas(alice.key, "sleeper");
  ASSERT_TRUE(offline);
  ASSERT_EQ(offline->size(), 1u);
  EXPECT_EQ(offline->front().payload.rfind("Sleeper 0 alias ", 0), 0u);
  EXPECT_EQ(offline->front().payload.substr(offline->front().payload.size() - 6), " \"n/a\"");
}

}  // namespace
}  // namespace brellix::features
