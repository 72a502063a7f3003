// The server administration, statistics and link-network commands on a server
// that runs no link service: levels before arguments, the reply route, the
// quiet rule and the "no link" answers.
#include <gtest/gtest.h>

#include <map>

#include "features/command/text_command_links.h"
#include "features/command/brokering_context.h"
#include "links/store/linked_servers.h"
#include "observability/version.h"
#include "persistence/accounts/filename_blocklist.h"
#include "persistence/main_database.h"
#include "protocol/server_control.h"
#include "server/features/command/commands_fixture.h"
#include "support/crypto.h"
#include "texts/protocol_text.h"
#include "testkit/plain_guild_port.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::ReplyRoute;
using session_command::ServiceName;
using session_command::SessionCommandKind;
using testing::Frames;

class ServerCommandsTest : public testing::CommandsTest {
 protected:
  Sent run_kind(SessionCommandKind kind, const registry::SessionKey& key, std::uint16_t type,
                std::string_view payload = {}, bool routed = false) {
    auto command = command_of(kind, key, type, payload);
    if (type >= 10100 && type <= 10111) {
      if (auto parsed = protocol::parse_server_control(command.message)) command.parsed = std::move(*parsed);
    }
    if (routed) command.reply_route = ReplyRoute{ServiceName::OperServ};
    return execute(std::move(command));
  }
};

TEST_F(ServerCommandsTest, LinkControlChecksArgumentsThenLevelsThenTheLinkService) {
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
    EXPECT_EQ(run_kind(K::ClientMessage, c.who->key, c.type, c.payload).frames, c.expected) << c.name;
  }
  EXPECT_EQ(run_kind(K::ClientMessage, quiet.key, 10100, "peer", true).frames,
            (Frames{{205, "OperServ permission denied"}}));
  EXPECT_EQ(run_kind(K::ClientMessage, gone_key(), 10100, "peer").frames, Frames{});
}

// The answers that name no server speak an installed pack's texts; they
// were rendered with a host-name parameter no such text holds, so the
// built-in English text always went out.
TEST_F(ServerCommandsTest, LinkControlAnswersWithoutAHostSpeakTheInstalledPack) {
  auto admin = log_in("adm", registry::kLevelAdmin);
  texts::PackEntries pack;
  pack[{"Servers", "SERVER_CONTROL_UNAVAILABLE"}] = "not now";
  pack[{"Servers", "SERVER_NOT_FOUND"}] = "no server {here}";
  texts::build_override_table(pack);
  auto connect = run_kind(SessionCommandKind::ClientMessage, admin.key, 10100, "peer");
  auto disconnect = run_kind(SessionCommandKind::ClientMessage, admin.key, 10101, "peer");
  texts::install_override_table(nullptr);
  EXPECT_EQ(connect.frames, (Frames{{404, "not now"}}));
  EXPECT_EQ(disconnect.frames, (Frames{{404, "no server {here}"}}));
}

TEST_F(ServerCommandsTest, LinkPasswordsAreTheConsolesAndNeverRepeated) {
  const auto& repo = *services_.commands.linked_servers;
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
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, elite.key, 8125, "s3cret").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, console.key, 8125, "").frames,
            (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(links::load_link_password(repo, false, "peer.example", 1)->view(), "old");

  auto reset = run_kind(SessionCommandKind::ClientMessage, console.key, 8125, "\"s3cret pass\" ignored");
  EXPECT_EQ(reset.frames, (Frames{{404, "All server passwords reset to '********'"}}));
  ASSERT_TRUE(reset.frames);
  for (const auto& frame : *reset.frames) EXPECT_EQ(frame.payload.find("s3cret"), std::string::npos);
  for (std::uint16_t port : {1, 2}) {
    EXPECT_EQ(links::load_link_password(repo, false, "peer.example", port)->view(), "s3cret pass") << port;
    EXPECT_EQ(links::load_link_password(repo, true, "peer.example", port)->view(), "remote") << port;
  }

  // A store failure answers nothing.
  {
    auto connection = persistence::open_main_database(*database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE ON linked_servers BEGIN SELECT RAISE(ABORT, 'no'); END"));
  }
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, console.key, 8125, "other").frames, Frames{});
}

TEST_F(ServerCommandsTest, StatisticsAndVersion) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("hush", registry::kLevelUser, registry::kModeError);
  auto mod = log_in("mod", registry::kLevelModerator);
  // Without a share store the local totals are zero.
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 214).frames, (Frames{{214, "3 0 0"}}));

  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 10115).frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, quiet.key, 10115).frames, Frames{});
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 10115, {}, true).frames,
            (Frames{{404, "permission denied"}}))
      << "the refusal never takes the route";
  auto usage = run_kind(SessionCommandKind::ClientMessage, mod.key, 10115);
  ASSERT_TRUE(usage.frames);
  ASSERT_EQ(usage.frames->size(), 1u);
  EXPECT_EQ(usage.frames->front().type, 10115);
  EXPECT_EQ(usage.frames->front().payload.rfind("3 0 3 0 0 0 ", 0), 0u) << usage.frames->front().payload;
  auto routed = run_kind(SessionCommandKind::ClientMessage, mod.key, 10115, {}, true);
  ASSERT_TRUE(routed.frames);
  EXPECT_EQ(routed.frames->front().payload.rfind("OperServ stats: 3 0 3", 0), 0u);

  const auto id = observability::format_server_version_id();
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 801, "elsewhere").frames,
            (Frames{{404, "--"}, {404, id}, {404, "--"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, gone_key(), 801).frames, Frames{});

  // The fixture's login authentication has no database: the software
  // counts cannot be read and nothing is answered.
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 10118).frames, Frames{});
}

// One 10118 line per client software, its name written as a listing field
// (quoted when it holds a space), then the empty end frame.
TEST_F(ServerCommandsTest, ClientSoftwareLinesQuoteNamesWithSpaces) {
  auto alice = log_in("alice", registry::kLevelUser);
  use_account_database();
  login_auth_->count_client_software_login("WinMX 3.31");
  login_auth_->count_client_software_login("lopster");
  login_auth_->count_client_software_login("lopster");
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 10118).frames,
            (Frames{{10118, "\"WinMX 3.31\" 1"}, {10118, "lopster 2"}, {10118, ""}}));
}

TEST_F(ServerCommandsTest, WhichServer) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 10119, "mod").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 10119, "ALICE").frames,
            (Frames{{404, "alice is on srv"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 10119, "ghost", true).frames,
            (Frames{{205, "OperServ user ghost is not online"}}));
  // The answer is in the asker's encoding, a CP932 name included.
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 10119, "\x82\xa0").frames,
            (Frames{{404, "user \x82\xa0 is not online"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 10119, "\x82\xa0", true).frames,
            (Frames{{205, "OperServ user \x82\xa0 is not online"}}));
}

TEST_F(ServerCommandsTest, LinkListsWithoutALinkService) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  const std::string console = features::read_console_name(runtime());
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 10112).frames, (Frames{{10112, ""}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 10112, {}, true).frames,
            (Frames{{205, "OperServ no linked servers"}}));

  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 8119).frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 8119).frames,
            (Frames{{404, "srv  \talias"}, {404, "Total: 1 items."}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, gone_key(), 8119).outcome,
            CommandOutcome::FailedWithoutReply);

  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 8109, "x").frames,
            (Frames{{404, "srv " + console}, {8109, "x"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 8109, {}, true).frames,
            (Frames{{205, "OperServ " + console + "  \tsrv"}, {205, "OperServ Total: 1 items."}}));

  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 10120).frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 10120).frames,
            (Frames{{404, "ping all servers failed: no linked servers"}}));
}

TEST_F(ServerCommandsTest, ServerPingAndRemoteVariables) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("hush", registry::kLevelAdmin, registry::kModeError);
  auto admin = log_in("adm", registry::kLevelAdmin);
  for (std::string_view own : {"srv", "ALIAS", "12345"}) {
    EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 750, own).frames,
              (Frames{{750, std::string(own)}}))
        << own;
  }
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 750, "").frames, (Frames{{404, "Invalid arguments"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, quiet.key, 750, "").frames, Frames{});
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 750, "elsewhere").frames,
            (Frames{{404, "server ping failed: no such server"}}));

  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 8126, "peer max_share 5").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, admin.key, 8126, "peer max_share 5").frames,
            (Frames{{404, "peer is offline."}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, quiet.key, 8126, "peer max_share 5").frames,
            (Frames{{404, "peer is offline."}}))
      << "the offline answer ignores the quiet rule";
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, admin.key, 8127, "max_share 5").frames, Frames{});
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, gone_key(), 8126, "peer x").outcome,
            CommandOutcome::FailedWithoutReply);

  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 8122, "q").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, admin.key, 8122, "q").frames, (Frames{{8122, "q"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, admin.key, 8122, "q", true).frames,
            (Frames{{205, "OperServ ."}}));
}

TEST_F(ServerCommandsTest, ClientBlockListShowsTheEnabledPatterns) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 8123, "q").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 8123, "q").frames, (Frames{{8123, "q"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 8123, "q", true).frames,
            (Frames{{205, "OperServ ."}}));
  settings::OpenNapSettingsRecord record;
  record.settings.server_fqdn = "srv.example";
  record.settings.client_block_rules = {{true, "badclient*", settings::ClientBlockMatchMode::Exact, "", ""},
                                        {false, "offclient", settings::ClientBlockMatchMode::Exact, "", ""}};
  settings_ = std::make_shared<settings::OpenNapSettingsControl>(record);
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 8123, "q").frames,
            (Frames{{404, "badclient*"}, {8123, "q"}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 8123, "q", true).frames,
            (Frames{{205, "OperServ badclient*"}, {205, "OperServ Total: 1 items."}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, gone_key(), 8123, "q").outcome,
            CommandOutcome::FailedWithoutReply);
}

TEST_F(ServerCommandsTest, FilenameBlockRules) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto admin = log_in("adm", registry::kLevelAdmin);
  auto block = [&](std::uint16_t type, std::string_view payload, bool routed = false) {
    return run_kind(SessionCommandKind::ClientMessage, admin.key, type, payload, routed).frames;
  };
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 8105, "warez").frames,
            (Frames{{404, "permission denied"}}));
  EXPECT_EQ(block(8107, ""), (Frames{{8107, ""}}));
  EXPECT_EQ(block(8107, "", true), (Frames{{205, "OperServ Total: 0 items."}}));
  EXPECT_EQ(block(8105, ""), (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(block(8105, "x"), Frames{}) << "a one-character rule is only logged";
  EXPECT_EQ(block(8105, "bad file"), Frames{});
  EXPECT_EQ(block(8107, ""), (Frames{{8107, "bad file "}, {8107, ""}}));
  EXPECT_EQ(block(8107, "", true), (Frames{{205, "OperServ block: bad file"}, {205, "OperServ Total: 1 items."}}));
  EXPECT_EQ(block(8106, "absent"), Frames{});
  EXPECT_EQ(block(8106, "bad file"), Frames{});
  EXPECT_EQ(block(8107, ""), (Frames{{8107, ""}}));
}

// The link side as the commands see it: one direct server "peer" (alias "Peer
// Net", port 8888, link id 7) with "far" behind it, and the outcome byte of
// each link control.
class FakeLinkStatus : public LinkedServersPort {
 public:
  std::map<std::pair<LinkControlKind, std::string>, LinkControlAnswer> answers;
  std::vector<std::string> pinged;
  std::vector<std::string> targets{"7 11"};
  std::string peer_version;
  std::vector<LinkedServerEntry> more;

  runtime::Awaitable<std::vector<LinkedServerEntry>> list_linked_servers() override {
    LinkedServerEntry peer;
    peer.name = "peer";
    peer.alias = "Peer Net";
    peer.direct = true;
    peer.link_id = 7;
    peer.port = 8888;
    peer.users = 3;
    peer.max_users = 100;
    LinkedServerEntry far;
    far.name = "far";
    far.parent_name = "peer";
    far.parent_alias = "Peer Net";
    far.link_id = 9;
    far.port = 9999;
    peer.version = peer_version;
    std::vector<LinkedServerEntry> all{peer, far};
    all.insert(all.end(), more.begin(), more.end());
    co_return all;
  }
  runtime::Awaitable<std::vector<LinkLag>> list_lag() override { co_return std::vector<LinkLag>{}; }
  runtime::Awaitable<std::vector<PingRoute>> list_ping_routes() override {
    co_return std::vector<PingRoute>{{"peer", "pinguser"}};
  }
  runtime::Awaitable<std::vector<std::string>> list_ping_all_targets() override { co_return targets; }
  runtime::Awaitable<bool> send_ping_all(std::vector<std::string>, std::uint32_t, std::string, std::string) override {
    co_return false;
  }
  runtime::Awaitable<bool> send_server_ping(std::vector<std::string> sent, std::uint32_t timestamp) override {
    for (auto& target : sent) pinged.push_back(target);
    co_return timestamp != 0;
  }
  runtime::Awaitable<std::optional<LinkControlAnswer>> control_link(LinkControlKind kind, std::string server) override {
    auto found = answers.find({kind, server});
    // Not configured: connect 2, disconnect and kill 0, remove 1.
    if (found == answers.end()) {
      const std::uint8_t unknown = kind == LinkControlKind::Connect ? 2 : kind == LinkControlKind::Remove ? 1 : 0;
      co_return LinkControlAnswer{unknown, server};
    }
    co_return found->second;
  }
};

// Brokering's way to named servers: "peer" is linked in CP932.
class FakeServerLinks : public features::LinkedServersPort {
 public:
  std::vector<std::string> sent;  // "server type payload"
  std::uint8_t query_route_link_flag(std::uint32_t, std::uint64_t) override { return 2; }
  runtime::Awaitable<bool> send_route_message(std::uint32_t, std::uint64_t, protocol::Message) override {
    co_return false;
  }
  runtime::Awaitable<bool> deliver_to_remote_user(std::string_view, std::uint32_t, std::uint64_t,
                                                  protocol::Message) override {
    co_return false;
  }
  std::uint8_t query_server_link_flag(std::string_view server) override { return server == "peer" ? 0 : 2; }
  runtime::Awaitable<bool> send_server_message(std::string server, protocol::Message message) override {
    sent.push_back(server + " " + std::to_string(message.message_type) + " " + message.payload.to_string());
    co_return true;
  }
  runtime::Awaitable<bool> broadcast_to_links(protocol::Message message) override {
    sent.push_back("* " + std::to_string(message.message_type) + " " + message.payload.to_string());
    co_return true;
  }
};

class LinkedServerCommandsTest : public ServerCommandsTest {
 protected:
  void SetUp() override {
    ServerCommandsTest::SetUp();
    services_.server_text.links = status_;
    features::BrokeringContext context{.guild = brellix::testing::plain_guild_port()};
    context.links = server_links_;
    services_.commands.brokering = std::make_shared<const features::BrokeringContext>(std::move(context));
  }

  std::shared_ptr<FakeLinkStatus> status_ = std::make_shared<FakeLinkStatus>();
  std::shared_ptr<FakeServerLinks> server_links_ = std::make_shared<FakeServerLinks>();
};

// 801 naming a linked server (by its name, else its alias; the request
// without ASCII case) answers that server's version; a User sees its alias
// where it has one.
TEST_F(LinkedServerCommandsTest, VersionOfANamedLinkedServer) {
  status_->peer_version = "Other 1.0";
  LinkedServerEntry hub;
  hub.name = "hub.example.net";
  hub.alias = "hub";
  hub.version = "Brellix Server 2.0";
  status_->more.push_back(hub);
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  const Frames local{{404, "--"}, {404, observability::format_server_version_id()}, {404, "--"}};
  struct Case {
    const registry::SessionKey* sender;
    std::string payload;
    Frames expected;
  };
  const Case cases[] = {
      {&alice.key, "PEER", {{404, "--"}, {404, "Server Peer Net"}, {404, "Other 1.0"}, {404, "--"}}},
      {&mod.key, "peer", {{404, "--"}, {404, "Server peer"}, {404, "Other 1.0"}, {404, "--"}}},
      {&alice.key, "Hub", {{404, "--"}, {404, "Server hub"}, {404, "Brellix Server 2.0"}, {404, "--"}}},
      {&mod.key, "hub", {{404, "--"}, {404, "Server hub.example.net"}, {404, "Brellix Server 2.0"}, {404, "--"}}},
      {&alice.key, "nowhere", local},
      {&alice.key, "", local},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, *c.sender, 801, c.payload).frames, c.expected)
        << c.payload;
  }
}

TEST_F(LinkedServerCommandsTest, LinkControlAnswersEachOutcomeAndTellsServerOperators) {
  auto elite = log_in("boss", registry::kLevelElite);
  auto watcher = log_in("watch", registry::kLevelModerator);
  using K = LinkControlKind;
  status_->answers[{K::Connect, "peer"}] = {0, "peer"};
  status_->answers[{K::Connect, "busy"}] = {1, "busy"};
  status_->answers[{K::Connect, "down"}] = {3, "down"};
  status_->answers[{K::Disconnect, "peer"}] = {2, "peer"};
  status_->answers[{K::Disconnect, "stuck"}] = {1, "stuck"};
  status_->answers[{K::Kill, "peer"}] = {2, "peer"};
  status_->answers[{K::Kill, "stuck"}] = {3, "stuck"};
  status_->answers[{K::Remove, "peer"}] = {0, "peer"};
  status_->answers[{K::Remove, "live"}] = {2, "live"};
  struct Case {
    std::uint16_t type;
    std::string_view server;
    Frames reply;
    std::string notice;  // what the SERVER operators hear; empty: nothing
  };
  const Case cases[] = {
      {10100, "peer", {}, "boss requested a link to peer."},
      {10100, "busy", {{404, "Already linked to server busy."}}, ""},
      {10100, "nowhere", {{404, "No such server."}}, ""},
      {10100, "down", {{404, "This server operation is currently unavailable."}}, ""},
      {10101, "peer", {}, "Disconnected from peer - disconnect requested by boss."},
      {10101, "stuck", {{404, "Cannot disconnect server stuck."}}, ""},
      {10101, "nowhere", {{404, "No such server."}}, ""},
      {10110, "peer", {}, "boss killed server peer."},
      {10110, "stuck", {{404, "Cannot kill server stuck."}}, ""},
      {10111, "peer", {}, "boss removed server peer."},
      {10111, "live", {{404, "Cannot remove connected server live."}}, ""},
      {10111, "nowhere", {{404, "No such server."}}, ""},
  };
  for (const auto& c : cases) {
    auto sent = run_kind(SessionCommandKind::ClientMessage, elite.key, c.type, c.server);
    auto reply = sent.frames.value_or(Frames{});
    // The sender follows SERVER notices too: its own notice comes first.
    std::erase_if(reply, [](const auto& frame) { return frame.payload.find("boss") != std::string::npos; });
    EXPECT_EQ(reply, c.reply) << c.type << " " << c.server;
    auto heard = testing::drain(watcher).frames;
    if (c.notice.empty()) {
      EXPECT_TRUE(heard.empty()) << c.type << " " << c.server;
    } else {
      ASSERT_EQ(heard.size(), 1u) << c.type << " " << c.server;
      EXPECT_NE(heard[0].payload.find(c.notice), std::string::npos) << heard[0].payload;
    }
  }
}

TEST_F(LinkedServerCommandsTest, LinkedServerListTakesItsFormFromLevelRouteAndAge) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, alice.key, 10112, {}, true).frames,
            (Frames{{205, "OperServ Servers linked to alias"},
                    {205, "OperServ Peer Net\t   users=3/100"},
                    {205, "OperServ far (->Peer Net)\t   users=0/0"},
                    {205, "OperServ ."}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 10112, {}, true).frames,
            (Frames{{205, "OperServ Servers linked to srv"},
                    {205, "OperServ peer:8888\t   id=7, users=3/100"},
                    {205, "OperServ far:9999 (->peer)\t   id=9, users=0/0"},
                    {205, "OperServ Total: 2 linked servers."}}));
  // Within ten seconds of the login: the parent's name, or this server's
  // for a server linked to it directly (as the alias form names this
  // server's alias), then the entry's name.
  auto young = command_of(SessionCommandKind::ClientMessage, alice.key, 10112);
  auto snapshot = registry_->snapshot_session(alice.key);
  ASSERT_TRUE(snapshot && *snapshot);
  young.request_time = (*snapshot)->login_time + 10;
  EXPECT_EQ(execute(std::move(young)).frames,
            (Frames{{10112, "srv 0 peer 8888 1"}, {10112, "peer 0 far 9999 1"}, {10112, ""}}));
  auto old = command_of(SessionCommandKind::ClientMessage, alice.key, 10112);
  old.request_time = (*snapshot)->login_time + 11;
  EXPECT_EQ(execute(std::move(old)).frames,
            (Frames{{10112, "alias 0 Peer Net 8888 1"}, {10112, "Peer Net 0 far 9999 1"}, {10112, ""}}));
}

TEST_F(LinkedServerCommandsTest, PingsAndRemoteVariablesGoOverTheLinks) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto admin = log_in("adm", registry::kLevelAdmin);
  const std::string console = features::read_console_name(runtime());
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 8109, "x").frames,
            (Frames{{404, "srv " + console}, {404, "peer pinguser"}, {8109, "x"}}));

  // Ping all: the operators are told first, then every target is pinged.
  (void)testing::drain(mod);
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, admin.key, 10120).frames, Frames{});
  EXPECT_EQ(status_->pinged, std::vector<std::string>{"7 11"});
  auto heard = testing::drain(mod).frames;
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(heard[0].payload.find("Pinging all peer servers..."), std::string::npos);
  status_->targets.clear();
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, admin.key, 10120).frames,
            (Frames{{404, "ping all servers failed: no linked servers"}}));

  // One server: forwarded over its link as 750 "<user> <request>".
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 750, "peer").frames, Frames{});
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, mod.key, 750, "nowhere").frames,
            (Frames{{404, "server ping failed: no such server"}}));

  // Remote variables: the reply target first, then the words.
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, admin.key, 8126, "peer max_share   5").frames, Frames{});
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, admin.key, 8126, "nowhere max_share 5").frames,
            (Frames{{404, "nowhere is offline."}}));
  EXPECT_EQ(run_kind(SessionCommandKind::ClientMessage, admin.key, 8127, "max_share 5").frames, Frames{});
  EXPECT_EQ(server_links_->sent, (std::vector<std::string>{"peer 750 mod peer", "peer 8033 adm 1 max_share 5",
                                                           "* 8033 adm 1 max_share 5"}));
}

}  // namespace
}  // namespace brellix::features
