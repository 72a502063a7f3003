// The server administration, statistics and link-network arms on a server
// that runs no link service: levels before arguments, the reply route, the
// quiet rule and the "no link" answers.
#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "links/store/linked_servers.h"
#include "observability/version.h"
#include "persistence/main_database.h"
#include "support/crypto.h"
#include "persistence/accounts/filename_blocklist.h"
#include "protocol/server_control.h"

namespace brellix::commands {
namespace {

using session_command::CommandOutcome;
using session_command::ReplyRoute;
using session_command::ServiceName;
using session_command::SessionCommandKind;
using testing::Frames;

class ServerArmsTest : public testing::CommandsTest {
 protected:
  Sent run_kind(SessionCommandKind kind, const registry::SessionKey& key, std::uint16_t type,
                std::string_view payload = {}, bool routed = false) {
    auto command = command_of(kind, key, type, payload);
    if (kind == SessionCommandKind::ServerLinkCommand) {
      if (auto parsed = protocol::parse_server_control(command.message)) command.parsed = std::move(*parsed);
    }
    if (routed) command.reply_route = ReplyRoute{ServiceName::OperServ};
    return execute(std::move(command));
  }
};

TEST_F(ServerArmsTest, LinkControlChecksArgumentsThenLevelsThenTheLinkService) {
  auto admin = log_in("adm", registry::kLevelAdmin);
  auto elite = log_in("boss", registry::kLevelElite);
  auto quiet = log_in("hush", registry::kLevelUser, registry::kModeError);
  using K = SessionCommandKind;
  struct Case {
    const char* name;
    const testing::TestTerminal* who;
    std::uint16_t type;
    std::string_view payload;
    Frames expected;
  };
  const Case cases[] = {
      {"malformed before level", &quiet, 10101, "  ", {}},
      {"malformed", &admin, 10101, "", {{404, "wrong number of arguments"}}},
      {"admin kill", &admin, 10110, "peer", {{404, "permission denied"}}},
      {"admin remove", &admin, 10111, "peer", {{404, "permission denied"}}},
      {"admin connect", &admin, 10100, "peer", {{404, "This server operation is currently unavailable."}}},
      {"admin disconnect", &admin, 10101, "peer", {{404, "No such server."}}},
      {"elite kill", &elite, 10110, "peer", {{404, "No such server."}}},
      {"elite remove", &elite, 10111, "peer", {{404, "No such server."}}},
      {"quiet user", &quiet, 10100, "peer", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_kind(K::ServerLinkCommand, c.who->key, c.type, c.payload).frames, c.expected) << c.name;
  }
  EXPECT_EQ(run_kind(K::ServerLinkCommand, quiet.key, 10100, "peer", true).frames,
            (Frames{{205, "OperServ permission denied"}}));
  EXPECT_EQ(run_kind(K::ServerLinkCommand, gone_key(), 10100, "peer").frames, Frames{});
}

TEST_F(ServerArmsTest, LinkPasswordsAreTheConsolesAndNeverRepeated) {
  const auto& repo = *services_.arms.linked_servers;
  for (std::uint16_t port : {1, 2}) {
    links::NewLinkedServer server;
    server.hostname = "peer.example";
    server.port = port;
    server.password = support::as_bytes("old");
    server.remote_password = support::as_bytes("remote");
    ASSERT_TRUE(links::add_linked_server(repo, server, true));
  }
  auto elite = log_in("boss", registry::kLevelElite);
  auto console = log_in("root", registry::kLevelConsole);
  EXPECT_EQ(run_kind(SessionCommandKind::ResetLinkPasswords, elite.key, 8125, "s3cret").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ResetLinkPasswords, console.key, 8125, "").frames,
            (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(links::load_link_password(repo, false, "peer.example", 1)->view(), "old");

  auto reset = run_kind(SessionCommandKind::ResetLinkPasswords, console.key, 8125, "\"s3cret pass\" ignored");
  EXPECT_EQ(reset.frames, (Frames{{404, "All server passwords reset to '********'"}}));
  ASSERT_TRUE(reset.frames);
  for (const auto& frame : *reset.frames) EXPECT_EQ(frame.payload.find("s3cret"), std::string::npos);
  for (std::uint16_t port : {1, 2}) {
    EXPECT_EQ(links::load_link_password(repo, false, "peer.example", port)->view(), "s3cret pass") << port;
    EXPECT_EQ(links::load_link_password(repo, true, "peer.example", port)->view(), "remote") << port;
  }

  // A store failure answers nothing; without a store nothing is answered.
  {
    auto connection = persistence::open_main_database(*database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE ON linked_servers BEGIN SELECT RAISE(ABORT, 'no'); END"));
  }
  EXPECT_EQ(run_kind(SessionCommandKind::ResetLinkPasswords, console.key, 8125, "other").frames, Frames{});
  services_.arms.linked_servers.reset();
  EXPECT_EQ(run_kind(SessionCommandKind::ResetLinkPasswords, console.key, 8125, "other").frames, Frames{});
}

TEST_F(ServerArmsTest, StatisticsAndVersion) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("hush", registry::kLevelUser, registry::kModeError);
  auto mod = log_in("mod", registry::kLevelModerator);
  // Without a share store the local totals are zero.
  EXPECT_EQ(run_kind(SessionCommandKind::ServerStats, alice.key, 214).frames, (Frames{{214, "3 0 0"}}));

  EXPECT_EQ(run_kind(SessionCommandKind::UsageStats, alice.key, 10115).frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::UsageStats, quiet.key, 10115).frames, Frames{});
  EXPECT_EQ(run_kind(SessionCommandKind::UsageStats, alice.key, 10115, {}, true).frames,
            (Frames{{404, "permission denied"}}))
      << "the refusal never takes the route";
  auto usage = run_kind(SessionCommandKind::UsageStats, mod.key, 10115);
  ASSERT_TRUE(usage.frames);
  ASSERT_EQ(usage.frames->size(), 1u);
  EXPECT_EQ(usage.frames->front().type, 10115);
  EXPECT_EQ(usage.frames->front().payload.rfind("3 0 3 0 0 0 ", 0), 0u) << usage.frames->front().payload;
  auto routed = run_kind(SessionCommandKind::UsageStats, mod.key, 10115, {}, true);
  ASSERT_TRUE(routed.frames);
  EXPECT_EQ(routed.frames->front().payload.rfind("OperServ stats: 3 0 3", 0), 0u);

  const auto id = observability::format_server_version_id();
  EXPECT_EQ(run_kind(SessionCommandKind::ServerVersionQuery, alice.key, 801, "elsewhere").frames,
            (Frames{{404, "--"}, {404, id}, {404, "--"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ServerVersionQuery, gone_key(), 801).frames, Frames{});

  // The fixture's login authentication has no database: the software
  // counts cannot be read and nothing is answered.
  EXPECT_EQ(run_kind(SessionCommandKind::ClientSoftwareStats, alice.key, 10118).frames, Frames{});
}

TEST_F(ServerArmsTest, WhichServer) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  EXPECT_EQ(run_kind(SessionCommandKind::WhichServer, alice.key, 10119, "mod").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::WhichServer, mod.key, 10119, "ALICE").frames,
            (Frames{{404, "alice is on srv"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::WhichServer, mod.key, 10119, "ghost", true).frames,
            (Frames{{205, "OperServ user ghost is not online"}}));
}

TEST_F(ServerArmsTest, LinkListsWithoutALinkService) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  const std::string console = effects::read_console_name(runtime());
  EXPECT_EQ(run_kind(SessionCommandKind::ServerLinksListing, alice.key, 10112).frames, (Frames{{10112, ""}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ServerLinksListing, alice.key, 10112, {}, true).frames,
            (Frames{{205, "OperServ no linked servers"}}));

  EXPECT_EQ(run_kind(SessionCommandKind::ServerAliasListing, alice.key, 8119).frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ServerAliasListing, mod.key, 8119).frames,
            (Frames{{404, "srv  \talias"}, {404, "Total: 1 items."}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ServerAliasListing, gone_key(), 8119).outcome,
            CommandOutcome::FailedWithoutReply);

  EXPECT_EQ(run_kind(SessionCommandKind::ConsoleNameListing, mod.key, 8109, "x").frames,
            (Frames{{404, "srv " + console}, {8109, "x"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ConsoleNameListing, mod.key, 8109, {}, true).frames,
            (Frames{{205, "OperServ " + console + "  \tsrv"}, {205, "OperServ Total: 1 items."}}));

  EXPECT_EQ(run_kind(SessionCommandKind::PingAllServers, alice.key, 10120).frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::PingAllServers, mod.key, 10120).frames,
            (Frames{{404, "ping all servers failed: no linked servers"}}));
}

TEST_F(ServerArmsTest, ServerPingAndRemoteVariables) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("hush", registry::kLevelAdmin, registry::kModeError);
  auto admin = log_in("adm", registry::kLevelAdmin);
  for (std::string_view own : {"srv", "ALIAS", "12345"}) {
    EXPECT_EQ(run_kind(SessionCommandKind::ServerPing, alice.key, 750, own).frames,
              (Frames{{750, std::string(own)}}))
        << own;
  }
  EXPECT_EQ(run_kind(SessionCommandKind::ServerPing, alice.key, 750, "").frames, (Frames{{404, "Invalid arguments"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ServerPing, quiet.key, 750, "").frames, Frames{});
  EXPECT_EQ(run_kind(SessionCommandKind::ServerPing, alice.key, 750, "elsewhere").frames,
            (Frames{{404, "server ping failed: no such server"}}));

  EXPECT_EQ(run_kind(SessionCommandKind::RelayUserText, alice.key, 8126, "peer max_share 5").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::RelayUserText, admin.key, 8126, "peer max_share 5").frames,
            (Frames{{404, "peer is offline."}}));
  EXPECT_EQ(run_kind(SessionCommandKind::RelayUserText, quiet.key, 8126, "peer max_share 5").frames,
            (Frames{{404, "peer is offline."}}))
      << "the offline answer ignores the quiet rule";
  EXPECT_EQ(run_kind(SessionCommandKind::RelayBroadcastText, admin.key, 8127, "max_share 5").frames, Frames{});
  EXPECT_EQ(run_kind(SessionCommandKind::RelayUserText, gone_key(), 8126, "peer x").outcome,
            CommandOutcome::FailedWithoutReply);

  EXPECT_EQ(run_kind(SessionCommandKind::ServerAllowedList, alice.key, 8122, "q").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ServerAllowedList, admin.key, 8122, "q").frames, (Frames{{8122, "q"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ServerAllowedList, admin.key, 8122, "q", true).frames,
            (Frames{{205, "OperServ ."}}));
}

TEST_F(ServerArmsTest, ClientBlockListShowsTheEnabledPatterns) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  EXPECT_EQ(run_kind(SessionCommandKind::ClientBlocklistListing, alice.key, 8123, "q").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientBlocklistListing, mod.key, 8123, "q").frames, (Frames{{8123, "q"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientBlocklistListing, mod.key, 8123, "q", true).frames,
            (Frames{{205, "OperServ ."}}));
  settings::OpenNapSettingsRecord record;
  record.settings.server_fqdn = "srv.example";
  record.settings.client_block_rules = {{true, "badclient*", settings::ClientBlockMatchMode::Exact, "", ""},
                                        {false, "offclient", settings::ClientBlockMatchMode::Exact, "", ""}};
  settings_ = std::make_shared<settings::OpenNapSettingsControl>(record);
  EXPECT_EQ(run_kind(SessionCommandKind::ClientBlocklistListing, mod.key, 8123, "q").frames,
            (Frames{{404, "badclient*"}, {8123, "q"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientBlocklistListing, mod.key, 8123, "q", true).frames,
            (Frames{{205, "OperServ badclient*"}, {205, "OperServ Total: 1 items."}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientBlocklistListing, gone_key(), 8123, "q").outcome,
            CommandOutcome::FailedWithoutReply);
}

TEST_F(ServerArmsTest, FilenameBlockRules) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto admin = log_in("adm", registry::kLevelAdmin);
  auto block = [&](std::uint16_t type, std::string_view payload, bool routed = false) {
    return run_kind(SessionCommandKind::FilenameBlocklistCommand, admin.key, type, payload, routed).frames;
  };
  EXPECT_EQ(block(8107, ""), Frames{}) << "no rule list in this runtime";
  services_.arms.filename_rules =
      std::make_shared<persistence::FilenameBlockList>(persistence::empty_filename_block_list(*database_));
  EXPECT_EQ(run_kind(SessionCommandKind::FilenameBlocklistCommand, mod.key, 8105, "warez").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(block(8107, ""), (Frames{{8107, ""}}));
  EXPECT_EQ(block(8107, "", true), (Frames{{205, "OperServ Total: 0 items."}}));
  EXPECT_EQ(block(8105, ""), (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(block(8105, "x"), Frames{}) << "a one-character rule is only logged";
  EXPECT_EQ(block(8105, "bad file"), Frames{});
  EXPECT_EQ(block(8107, ""), (Frames{{8107, "bad file"}, {8107, ""}}));
  EXPECT_EQ(block(8107, "", true), (Frames{{205, "OperServ block: bad file"}, {205, "OperServ Total: 1 items."}}));
  EXPECT_EQ(block(8106, "absent"), Frames{});
  EXPECT_EQ(block(8106, "bad file"), Frames{});
  EXPECT_EQ(block(8107, ""), (Frames{{8107, ""}}));
}

}  // namespace
}  // namespace brellix::commands
