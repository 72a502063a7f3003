#include <gtest/gtest.h>

#include "channel_text_fixture.h"
#include "features/command/handler_services.h"
#include "features/command/text_command_links.h"
#include "links/store/linked_servers.h"
#include "observability/version.h"
#include "persistence/main_database.h"
#include "persistence/sqlite.h"
#include "support/crypto.h"
#include "testkit/peer_addresses.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using testing::Frames;

class ChannelTextReportsTest : public testing::ChannelTextTest {
 protected:
  Sent type(const testing::TestTerminal& sender, std::string_view text) {
    return say(sender, "#room " + std::string(text));
  }
  static Frames lines(std::initializer_list<std::string_view> texts) {
    Frames frames;
    for (auto text : texts) frames.push_back({403, "#room Server " + std::string(text)});
    return frames;
  }
};

// The debug report: the registry's figures and the stored ones, the
// sender's address and whether it is private.
TEST_F(ChannelTextReportsTest, DebugReport) {
  add_account("mod", 2, 1);
  add_account("other", 1, 2);
  auto moderator = log_in("mod", registry::kLevelModerator);
  auto user = log_in("user", registry::kLevelUser);
  join(moderator, "#room");
  join(user, "#room");

  EXPECT_EQ(type(user, ">admin debug").frames, lines({"permission denied"}));
  auto report = type(moderator, ">admin debug");
  ASSERT_TRUE(report.frames);
  ASSERT_EQ(report.frames->size(), 13u);
  const auto& frames = *report.frames;
  EXPECT_EQ(frames[0], lines({"DB_Online Items = 2"})[0]);
  EXPECT_EQ(frames[1], lines({"DB_Local.Count = 2"})[0]);
  EXPECT_EQ(frames[3], lines({"DB_Servers.Count = 0"})[0]);
  EXPECT_EQ(frames[4], lines({"DB_Registered Items = 2"})[0]);
  EXPECT_EQ(frames[5], lines({"DB_Bans.Count = 0"})[0]);
  EXPECT_EQ(frames[6], lines({"Cmd_List.Count = 0"})[0]) << "no cleanup retry is owed";
  EXPECT_EQ(frames[8], lines({"Num_Servers = 0"})[0]);
  EXPECT_EQ(frames[9], lines({"Direct_Links = 0"})[0]);
  EXPECT_EQ(frames[10], lines({"192.0.2.1"})[0]);
  EXPECT_EQ(frames[11], lines({"nope"})[0]);
  EXPECT_EQ(frames[12], lines({":-b"})[0]);
  EXPECT_EQ(frames[7], lines({"Sync_Reply_List.Count = 0"})[0]) << "no console terminal";

  // Line 8 is the console terminal's outbound queue: three undelivered frames.
  auto console = log_in("Operator", registry::kLevelConsole);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(egress_->deliver(egress_->recipients_of_user(registry::name_key("Operator")),
                               protocol::Message{404, protocol::SharedBytes::copy_of("queued")}),
              registry::DeliveryOutcome::Delivered);
  }
  auto queued = type(moderator, ">admin debug");
  ASSERT_TRUE(queued.frames);
  ASSERT_EQ(queued.frames->size(), 13u);
  EXPECT_EQ(queued.frames->at(7), lines({"Sync_Reply_List.Count = 3"})[0]);
  testing::drain(console);
  EXPECT_EQ(type(moderator, ">admin debug").frames->at(7), lines({"Sync_Reply_List.Count = 0"})[0]);

  // Line 3 counts the stored linked servers, enabled or not.
  links::NewLinkedServer server;
  server.hostname = "peer.example";
  server.port = 8888;
  server.password = support::as_bytes("secret");
  server.remote_password = support::as_bytes("remote");
  server.enabled = false;
  ASSERT_TRUE(links::add_linked_server(*services_.commands.linked_servers, server, true));
  EXPECT_EQ(type(moderator, ">admin debug").frames->at(3), lines({"DB_Servers.Count = 1"})[0]);
}

// The registered accounts with their built-in level words, the server of
// those online, and the closing "."; Moderators are refused before it.
TEST_F(ChannelTextReportsTest, RegisteredAccountList) {
  add_account("alice", 1, 1);
  add_account("zed", 3, 2);
  auto admin = log_in("zed", registry::kLevelAdmin);
  auto moderator = log_in("mod", registry::kLevelModerator);
  log_in("alice", registry::kLevelUser);
  join(admin, "#room");
  join(moderator, "#room");

  EXPECT_EQ(type(moderator, ">admin reglist").frames, lines({"permission denied", "."}));
  EXPECT_EQ(type(admin, ">a RL").frames,
            lines({"alice          \tUser    \t\tsrv", "zed          \tAdmin    \t\tsrv", "."}));
}

TEST_F(ChannelTextReportsTest, UserAddress) {
  auto moderator = log_in("mod", registry::kLevelModerator);
  log_in("Alice", registry::kLevelUser);
  join(moderator, "#room");
  EXPECT_EQ(type(moderator, ">admin ip alice").frames, lines({"IP for Alice is 192.0.2.1"}));
  EXPECT_EQ(type(moderator, ">admin ip nobody").frames, lines({"user nobody is not online"}));
  EXPECT_EQ(type(moderator, ">admin ip").frames, lines({"Proper syntax: >admin ip <user>"}));
}

// Cycle goes to every client terminal (the sender's too) but not to the
// console user; redirect needs a server and a port.
TEST_F(ChannelTextReportsTest, CycleAndRedirect) {
  auto elite = log_in("elite", registry::kLevelElite);
  auto user = log_in("user", registry::kLevelUser);
  auto console = log_in("Console", registry::kLevelConsole);
  join(elite, "#room");

  EXPECT_EQ(type(elite, ">admin redirect host").frames, lines({"Proper syntax: >admin redirect <server> <port>"}));
  EXPECT_EQ(type(elite, ">admin cycle").frames, lines({"Proper syntax: >admin cycle <metaserver>"}));
  EXPECT_EQ(type(elite, ">admin cycle meta.example").frames, Frames{});
  EXPECT_EQ(testing::drain(user).frames, (Frames{{822, "meta.example"}}));
  EXPECT_EQ(testing::drain(elite).frames, (Frames{{822, "meta.example"}}));
  EXPECT_TRUE(testing::drain(console).frames.empty());
  EXPECT_EQ(type(elite, ">admin redirect other.example 8888").frames, Frames{});
  EXPECT_EQ(testing::drain(user).frames, (Frames{{821, "other.example 8888"}}));
}

// Password-reissue mail: level first, then the nick; without a mail
// transport the request fails and says so.
TEST_F(ChannelTextReportsTest, PasswordMail) {
  auto user = log_in("user", registry::kLevelUser);
  auto moderator = log_in("mod", registry::kLevelModerator);
  join(user, "#room");
  join(moderator, "#room");
  EXPECT_EQ(type(user, ">admin passmail").frames, lines({"permission denied"}));
  EXPECT_EQ(type(moderator, ">admin passmail   ").frames, lines({"Proper syntax: >admin passmail <nick>"}));
  EXPECT_EQ(type(moderator, ">ADMIN PASSMAIL Bob").frames, lines({"could not send password reset mail to Bob"}));
}

// ">server list": the stored linked servers by host name without case,
// for Elites and above; a stored row that fails its checks empties it.
TEST_F(ChannelTextReportsTest, StoredServerList) {
  auto& repo = *services_.commands.linked_servers;
  auto add = [&](std::string_view host, std::uint16_t port, links::AuthMode mode) {
    links::NewLinkedServer server;
    server.hostname = host;
    server.port = port;
    server.password = support::as_bytes("secret");
    server.remote_password = support::as_bytes("remote");
    server.auth_mode = mode;
    ASSERT_TRUE(links::add_linked_server(repo, server, true));
  };
  add("b.example", 8888, links::AuthMode::Resolve);
  add("A.example", 7777, links::AuthMode::Password);
  links::write_link_alias(repo, "b.example", "bee");
  auto admin = log_in("admin", registry::kLevelAdmin);
  auto elite = log_in("elite", registry::kLevelElite);
  join(admin, "#room");
  join(elite, "#room");
  EXPECT_EQ(type(admin, ">server list").frames, lines({"permission denied"}));
  EXPECT_EQ(type(elite, ">server list").frames,
            lines({"a.example:7777           \tCheck password       \t",
                   "b.example:8888           \tResolve host name       \tbee"}));
  {
    auto connection = persistence::open_main_database(*database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(
        "PRAGMA ignore_check_constraints = ON; UPDATE linked_servers SET auth_mode = 'none' WHERE port = 8888"));
  }
  EXPECT_EQ(type(elite, ">server list").frames, Frames{});
}

// ">server stats": the statistics report, ended by ".".
TEST_F(ChannelTextReportsTest, ServerStatistics) {
  auto moderator = log_in("mod", registry::kLevelModerator);
  join(moderator, "#room");
  auto report = type(moderator, ">s stats");
  ASSERT_TRUE(report.frames);
  ASSERT_EQ(report.frames->size(), 17u);
  EXPECT_EQ(report.frames->back(), lines({"."})[0]);
}

// A link service with one linked server "peer" (alias "pr"), reached for
// pings through its user "pinguser"; the ping-all broadcast fails.
class FakeLinks : public LinkedServersPort {
 public:
  runtime::Awaitable<std::vector<LinkedServerEntry>> list_linked_servers() override {
    LinkedServerEntry peer;
    peer.name = "peer";
    peer.alias = "pr";
    peer.version = "peer-version";
    peer.alias_flag = true;
    peer.direct = true;
    co_return std::vector<LinkedServerEntry>{peer};
  }
  runtime::Awaitable<std::vector<LinkLag>> list_lag() override { co_return std::vector<LinkLag>{{"peer", 12}}; }
  runtime::Awaitable<std::vector<PingRoute>> list_ping_routes() override {
    co_return std::vector<PingRoute>{{"peer", "pinguser"}};
  }
  runtime::Awaitable<std::vector<std::string>> list_ping_all_targets() override {
    co_return std::vector<std::string>{"peer"};
  }
  runtime::Awaitable<bool> send_ping_all(std::vector<std::string> targets, std::uint32_t, std::string operator_name,
                                         std::string channel) override {
    broadcasts.push_back(targets.front() + " " + operator_name + " " + channel);
    co_return false;
  }
  std::vector<std::string> broadcasts;
};

// ">server reconnectors" lists what the reconnect cooldown remembers.
TEST_F(ChannelTextReportsTest, ReconnectorsListsTheRememberedClientAddresses) {
  auto admin = log_in("admin", registry::kLevelAdmin);
  join(admin, "#room");
  EXPECT_EQ(type(admin, ">server reconnectors").frames, lines({"DB_Reconnect:", "."}));
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  login_auth_->recent_addresses()->remember(registry::PeerAddress::v4(192, 0, 2, 7), now);
  login_auth_->recent_addresses()->remember(*brellix::testing::registry_address("2001:db8::1"), now);
  EXPECT_EQ(type(admin, ">server reconnectors").frames, lines({"DB_Reconnect:", "  192.0.2.7", "  2001:db8::1", "."}));
}

TEST_F(ChannelTextReportsTest, ServerVerbsOverTheLinkService) {
  auto links = std::make_shared<FakeLinks>();
  services_.server_text.links = links;
  {
    auto guard = settings_->console_name.write();
    ASSERT_TRUE(guard);
    **guard = "Console";
  }
  auto admin = log_in("admin", registry::kLevelAdmin);
  auto console = log_in("Console", registry::kLevelConsole);
  auto pinguser = log_in("pinguser", registry::kLevelUser);
  join(admin, "#room");

  EXPECT_EQ(type(admin, ">server ts").frames, lines({"srv    no", "peer    yes"}));
  EXPECT_EQ(type(admin, ">server lag").frames, lines({"peer      \t12 ms.", "."}));
  EXPECT_EQ(type(admin, ">server version").frames,
            lines({"alias      \t" + observability::format_server_version_id(), "peer      \tpeer-version", "."}));

  EXPECT_EQ(type(admin, ">server ping PR").frames, lines({"Sending ping to peer"}));
  EXPECT_TRUE(testing::drain(console).frames.empty());
  const auto routed = testing::drain(pinguser).frames;
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].type, 751);
  EXPECT_TRUE(routed[0].payload.starts_with("admin pingall #room ")) << routed[0].payload;

  EXPECT_EQ(type(admin, ">server pingall").frames, lines({"Sending ping to srv", "Sending ping to peer"}));
  EXPECT_EQ(testing::drain(console).frames.size(), 1u);
  EXPECT_EQ(links->broadcasts, std::vector<std::string>{"peer admin #room"});
}

// The ping user of "peer" is a user of that linked server: the ping goes to
// it through its link, in the link's encoding.
TEST_F(ChannelTextReportsTest, ServerPingOfALinkedServerGoesThroughItsLink) {
  struct LinkedPingUser : FakeLinks {
    runtime::Awaitable<std::vector<PingRoute>> list_ping_routes() override {
      co_return std::vector<PingRoute>{{"peer", "farping"}};
    }
  };
  struct RecordingDelivery : features::RemoteUserDelivery {
    runtime::Awaitable<bool> deliver_to_remote_user(std::string stored_name, std::uint16_t message_type,
                                                    std::string payload) override {
      sent.push_back(stored_name + " " + std::to_string(message_type) + " " + payload);
      co_return true;
    }
    std::vector<std::string> sent;
  };
  services_.server_text.links = std::make_shared<LinkedPingUser>();
  auto delivery = std::make_shared<RecordingDelivery>();
  services_.commands.remote_users = delivery;
  registry::RemoteUserRecord far;
  far.nick = "FarPing";
  far.link_generation = 4;
  far.route_id = 2;
  ASSERT_TRUE(remote_users_->register_remote_user(far));
  ASSERT_TRUE(remote_users_->set_link_owner(2, registry::LinkOwner{"peer", "pr", 4, 0}).has_value());
  auto admin = log_in("\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", registry::kLevelAdmin);
  join(admin, "#room");

  EXPECT_EQ(type(admin, ">server ping peer").frames, lines({"Sending ping to peer"}));
  ASSERT_EQ(delivery->sent.size(), 1u);
  EXPECT_TRUE(delivery->sent[0].starts_with("FarPing 751 \x83\x65\x83X\x83g pingall #room ")) << delivery->sent[0];
}

// ">admin blocked" without a share store entry: the notes of the
// permissions that are off and a total of 0.
TEST_F(ChannelTextReportsTest, BlockedSharesWithoutOffenders) {
  auto moderator = log_in("mod", registry::kLevelModerator);
  auto admin = log_in("admin", registry::kLevelAdmin);
  join(moderator, "#room");
  join(admin, "#room");
  EXPECT_EQ(type(moderator, ">admin blocked").frames, lines({"permission denied"}));
  EXPECT_EQ(type(admin, ">admin blocked").frames,
            lines({"Note: users cannot share blocked files, so those files are not counted.",
                   "Note: mods+ cannot share blocked files, so those files are not counted.", "Total: 0 items."}));
  services_.server_text.block_allow_share = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(type(admin, ">admin blocked").frames,
            lines({"Note: mods+ cannot share blocked files, so those files are not counted.", "Total: 0 items."}));
}

}  // namespace
}  // namespace brellix::features
