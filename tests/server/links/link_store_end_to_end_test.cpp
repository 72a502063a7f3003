// The built program over the linked-server store: an Elite's legacy link
// variable (810) reaches the stored link settings row and reads back after a
// restart, and the Elite's ">server list" shows the stored linked servers;
// Elites changing different link variables at once lose none of them.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "links/store/link_settings.h"
#include "links/store/linked_servers.h"
#include "testkit/serve_fixture.h"
#include "support/crypto.h"
#include "testkit/wait.h"

namespace brellix::links {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using brellix::testing::wait_catching_sigterm;
using brellix::testing::wait_exit;
using Client = brellix::testing::ServeClient;

class ServeLinkStoreTest : public brellix::testing::ServeFixture {
 protected:
  // The frame of that type whose payload holds `text`, or none within 10 s.
  static std::optional<ClientFrame> frame_with(Client& client, std::uint16_t type, std::string_view text) {
    auto frames = client.read_until([&](const ClientFrame& f) {
      return f.type == type && f.payload.find(text) != std::string::npos;
    });
    if (frames.empty() || frames.back().type != type || frames.back().payload.find(text) == std::string::npos) {
      return std::nullopt;
    }
    return frames.back();
  }

  void stop(int server, const std::filesystem::path& log) {
    ASSERT_TRUE(wait_catching_sigterm(server)) << brellix::testing::read_file(log);
    ::kill(server, SIGTERM);
    EXPECT_EQ(wait_exit(server), 0) << brellix::testing::read_file(log);
  }
};

TEST_F(ServeLinkStoreTest, LinkVariablesPersistAndTheServerListShowsTheStoredRows) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
  ASSERT_TRUE(database);
  const links::LinkedServerRepository repo{*database, nullptr};
  for (auto [host, port] : {std::pair{"Hub.Example", 8888}, std::pair{"leaf.example", 7777}}) {
    links::NewLinkedServer server;
    server.hostname = host;
    server.port = static_cast<std::uint16_t>(port);
    server.password = support::as_bytes("link secret");
    server.remote_password = support::as_bytes("remote secret");
    ASSERT_TRUE(links::add_linked_server(repo, server, true));
  }

  const auto log = logs_.path() / "serve.log";
  log_ = log;
  int server = serve(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << brellix::testing::read_file(log);
  {
    Client boss(port_);
    ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
    boss.send(810, "max_servers 7");
    std::optional<std::uint32_t> stored;
    bool loads = true;
    (void)brellix::testing::wait_until(
        [&] {
          auto loaded = links::load_link_settings(repo);
          loads = loaded.has_value();
          if (loads) stored = loaded->max_direct_links;
          return !loads || stored == 7u;
        },
        brellix::testing::kDefaultWaitBound, std::chrono::milliseconds(50));
    ASSERT_TRUE(loads);
    EXPECT_EQ(stored, 7u) << brellix::testing::read_file(log);

    boss.send(400, "#lobby");
    ASSERT_TRUE(frame_with(boss, 405, "#lobby")) << brellix::testing::read_file(log);
    boss.send(402, "#lobby >server list");
    auto hub = frame_with(boss, 403, "#lobby Server hub.example:8888");
    ASSERT_TRUE(hub) << brellix::testing::read_file(log);
    EXPECT_EQ(hub->payload.find("link secret"), std::string::npos);
    EXPECT_TRUE(frame_with(boss, 403, "#lobby Server leaf.example:7777")) << brellix::testing::read_file(log);
  }
  stop(server, log);

  server = serve(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << brellix::testing::read_file(log);
  {
    Client boss(port_);
    ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
    boss.send(810, "max_servers");
    EXPECT_TRUE(frame_with(boss, 404, "max_servers = 7")) << brellix::testing::read_file(log);
    boss.send(810, "max_servers_enabled");
    EXPECT_TRUE(frame_with(boss, 404, "max_servers_enabled = ")) << brellix::testing::read_file(log);
  }
  stop(server, log);
}

// Four Elites, each changing its own link variable at the same moment, round
// after round: every change must survive the others, so each round's row
// holds all four values.
TEST_F(ServeLinkStoreTest, ConcurrentLinkVariableChangesLoseNone) {
  prepare_data_root([](settings::OpenNapSettings& s) { s.max_connections_per_ip = 16; });
  if (HasFatalFailure()) return;
  auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
  ASSERT_TRUE(database);
  const std::vector<std::string> nicks{"boss", "elite1", "elite2", "elite3"};
  for (std::size_t i = 1; i < nicks.size(); ++i) {
    ASSERT_TRUE(brellix::testing::register_test_account(*database, nicks[i], "elitepass1", 4));
  }
  const std::vector<std::string> variables{"hub_syncban", "hub_syncreg", "hub_syncblock", "max_servers"};
  const auto log = logs_.path() / "serve.log";
  log_ = log;
  const int server = serve(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << brellix::testing::read_file(log);
  std::vector<std::unique_ptr<Client>> elites;
  for (const auto& nick : nicks) {
    elites.push_back(std::make_unique<Client>(port_));
    const std::string password = nick == "boss" ? "bosspass1" : "elitepass1";
    ASSERT_TRUE(logged_in(*elites.back(), nick + " " + password + " 6699 \"e2e-client 1.0\" 7"));
  }
  const links::LinkedServerRepository repo{*database, nullptr};
  for (int round = 0; round < 12; ++round) {
    const bool flag = round % 2 == 0;
    const std::uint32_t servers = static_cast<std::uint32_t>(round + 2);
    auto value_of = [&](const std::string& variable) {
      return variable == "max_servers" ? std::to_string(servers) : std::string(flag ? "1" : "0");
    };
    for (std::size_t i = 0; i < elites.size(); ++i) elites[i]->send(810, variables[i] + " " + value_of(variables[i]));
    // A session runs its commands in order, so the query's answer comes
    // after its own change has been stored.
    for (std::size_t i = 0; i < elites.size(); ++i) {
      elites[i]->send(810, variables[i]);
      ASSERT_TRUE(frame_with(*elites[i], 404, variables[i] + " = ")) << brellix::testing::read_file(log);
    }
    auto stored = links::load_link_settings(repo);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sync_bans, flag) << "round " << round;
    EXPECT_EQ(stored->sync_registered, flag) << "round " << round;
    EXPECT_EQ(stored->sync_blocks, flag) << "round " << round;
    EXPECT_EQ(stored->max_direct_links, std::optional<std::uint32_t>(servers)) << "round " << round;
    if (HasFailure()) break;
  }
  stop(server, log);
}

}  // namespace
}  // namespace brellix::links
