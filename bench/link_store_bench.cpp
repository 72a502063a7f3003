// Cost of the linked-server store and the guild peer store: the link
// runtime configuration over 1,000 enabled rows (one query, two decryptions
// per row), one administration page of 100 out of 10,000 rows with a
// search, and adds per second with their encryption.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "guild/store/guild_peers.h"
#include "links/store/admin_listing.h"
#include "links/store/linked_servers.h"
#include "links/store/runtime_config.h"
#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "support/crypto.h"
#include "testkit/temp_dir.h"

namespace brellix {
namespace {


links::NewLinkedServer server_named(const std::string& host) {
  links::NewLinkedServer server;
  server.hostname = host;
  server.port = 8888;
  server.password = support::as_bytes("link password");
  server.remote_password = support::as_bytes("remote password");
  return server;
}

// `rows` linked servers added through the store (encrypted passwords).
std::optional<links::LinkedServerRepository> repository_with(const std::filesystem::path& dir, int rows) {
  auto database = persistence::open_and_migrate_main_database(dir / "main.sqlite");
  if (!database) return std::nullopt;
  links::LinkedServerRepository repo{*database, nullptr};
  for (int i = 0; i < rows; ++i) {
    if (!links::add_linked_server(repo, server_named("h" + std::to_string(i) + ".example"), true)) return std::nullopt;
  }
  return repo;
}

void BM_LoadLinkRuntimeConfig1000(benchmark::State& state) {
  const testing::TempDir temp_dir;
  const auto& dir = temp_dir.path();
  auto repo = repository_with(dir, 1000);
  if (!repo) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto config = links::load_link_runtime_config(*repo);
    if (!config || config->targets.size() != 1000) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_LoadLinkRuntimeConfig1000)->Unit(benchmark::kMillisecond);

void BM_LinkedServerPage100Of10000WithSearch(benchmark::State& state) {
  const testing::TempDir temp_dir;
  const auto& dir = temp_dir.path();
  auto database = persistence::open_and_migrate_main_database(dir / "main.sqlite");
  if (!database) {
    state.SkipWithError("setup failed");
    return;
  }
  {
    auto connection = persistence::open_main_database(*database);
    if (!connection || !connection->execute_batch(
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                           "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) "
                           "SELECT printf('host%05d.example', i), 8888, 1, zeroblob(40) FROM n")) {
      state.SkipWithError("setup failed");
      return;
    }
  }
  links::LinkedServerRepository repo{*database, nullptr};
  for (auto _ : state) {
    // "7" matches about a third of the rows; the page starts mid-table.
    auto page = links::list_linked_servers_page(repo, "7", std::pair{std::string_view("host05000.example"), 1}, 100);
    if (!page || page->items.size() != 100) {
      state.SkipWithError("page failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_LinkedServerPage100Of10000WithSearch)->Unit(benchmark::kMillisecond);

void BM_AddLinkedServer(benchmark::State& state) {
  const testing::TempDir temp_dir;
  const auto& dir = temp_dir.path();
  auto repo = repository_with(dir, 0);
  if (!repo) {
    state.SkipWithError("setup failed");
    return;
  }
  int next = 0;
  for (auto _ : state) {
    if (!links::add_linked_server(*repo, server_named("add" + std::to_string(next++) + ".example"), true)) {
      state.SkipWithError("add failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddLinkedServer);

void BM_AddGuildPeer(benchmark::State& state) {
  const testing::TempDir temp_dir;
  const auto& dir = temp_dir.path();
  auto database = persistence::open_and_migrate_main_database(dir / "main.sqlite");
  if (!database) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::string key(32, 'k');
  int next = 0;
  for (auto _ : state) {
    const std::string host = "peer" + std::to_string(next++) + ".example";
    guild::GuildPeerInput input;
    input.hostname = host;
    input.port = 9000;
    input.key = support::as_bytes(key);
    if (!guild::add_guild_peer(*database, input)) {
      state.SkipWithError("add failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddGuildPeer);

}  // namespace
}  // namespace brellix
