// The built program over the linked-server store: an Elite's legacy link
// variable (810) reaches the stored link settings row and reads back after a
// restart, and the Elite's ">server list" shows the stored linked servers.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace brellix::links
