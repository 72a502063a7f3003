// The session registry under load: commit and withdrawal with many terminals
// online (the publication rule copies the summary map per pass), the whole
// login decision over pooled database connections for an unregistered and a
// registered name (Argon2id measured apart), a fan-out push of one frame to
// 10,000 terminals, and notice-recipient collection over 10,000 terminals.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "persistence/accounts/passwords.h"
#include "persistence/connection_pool.h"
#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "platform/heap.h"
#include "registry/login_check.h"
#include "registry/main_login_store.h"
#include "registry/session_cleanup.h"
#include "registry/session_registry.h"
#include "support/password_hash.h"

namespace brellix::registry {
namespace {

struct Online {
  std::shared_ptr<SessionRegistry> registry = SessionRegistry::create();
  std::vector<OutboundReceiver> receivers;
  std::vector<brellix::runtime::WatchReceiver<bool>> close_receivers;

  explicit Online(int terminals) {
    for (int i = 0; i < terminals; ++i) log_in("user" + std::to_string(i), i % 2 == 0 ? kLevelModerator : kLevelUser);
  }

  SessionKey log_in(const std::string& nick, UserLevel level) {
    auto key = registry->reserve_session_name(name_key(nick), SessionId::random()).value();
    auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(64 * 1024);
    auto [close, close_receiver] = brellix::runtime::make_watch(false);
    LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = level;
    AdmissionOptions options{nullptr, PeerAddress::v4(10, 0, 0, 1), std::nullopt, 0, 0, std::nullopt, 0,
                             std::nullopt};
    (void)registry->commit_session(key, std::move(login), std::move(egress), std::move(options));
    receivers.push_back(std::move(receiver));
    close_receivers.push_back(std::move(close_receiver));
    return key;
  }
};

// One login and one logout per iteration, with N other terminals online.
void BM_CommitAndWithdraw(benchmark::State& state) {
  static std::unique_ptr<Online> online;
  if (state.thread_index() == 0) {
    online.reset();
    online = std::make_unique<Online>(static_cast<int>(state.range(0)));
  }
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(64 * 1024);
  auto [close, close_receiver] = brellix::runtime::make_watch(false);
  const std::string nick = "bench" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto& registry = *online->registry;
    auto key = registry.reserve_session_name(name_key(nick), SessionId::random()).value();
    LoginRecord login;
    login.identity.nick = nick;
    AdmissionOptions options{nullptr, PeerAddress::v4(10, 0, 0, 2), std::nullopt, 0, 0, std::nullopt, 0,
                             std::nullopt};
    auto committed = registry.commit_session(key, std::move(login), egress, std::move(options));
    if (!committed) state.SkipWithError("commit failed");
    (void)recover_session_cleanup(registry, key, false);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["terminals"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CommitAndWithdraw)->Arg(1000)->Arg(10'000)->UseRealTime();
BENCHMARK(BM_CommitAndWithdraw)->Arg(10'000)->Threads(4)->UseRealTime();

void BM_FanOutPushTo10000Terminals(benchmark::State& state) {
  Online online(10'000);
  auto recipients = online.registry->collect_client_terminals().value();
  auto frame = brellix::protocol::SharedBytes::copy_of(std::string(120, 'n'));
  for (auto _ : state) {
    std::uint64_t queued = 0;
    for (const auto& recipient : recipients) {
      queued += push_outbound(recipient.egress, FramesItem{{frame}}) == PushOutcome::Queued;
    }
    benchmark::DoNotOptimize(queued);
    state.PauseTiming();
    for (auto& receiver : online.receivers) (void)receiver.try_receive();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_FanOutPushTo10000Terminals)->Unit(benchmark::kMillisecond);

void BM_WallopRecipientsOf10000Terminals(benchmark::State& state) {
  Online online(10'000);
  for (auto _ : state) {
    auto recipients = online.registry->collect_wallop_recipients();
    benchmark::DoNotOptimize(recipients);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WallopRecipientsOf10000Terminals)->Unit(benchmark::kMillisecond);

// A migrated database with 1,000 accounts and 20 bans, reached through the pool.
struct LoginDatabase {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "brellix-bench-login";
  std::shared_ptr<brellix::persistence::MainConnectionPool> pool;
  std::shared_ptr<MainLoginStore> store;

  LoginDatabase() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    pool = std::make_shared<brellix::persistence::MainConnectionPool>(
        brellix::persistence::make_main_database(dir / "main.sqlite"), 16);
    auto connection = pool->acquire().value();
    (void)brellix::persistence::run_main_migrations(*connection);
    auto hash = brellix::persistence::hash_password("secret").value();
    (void)connection->execute_batch("BEGIN");
    for (int i = 0; i < 1000; ++i) {
      std::string id = fmt_id(i);
      std::string name = "member" + std::to_string(i);
      (void)connection->execute_batch(
          "INSERT INTO users (id, username, username_key, username_key_version, password_hash, password_kind, level, "
          "enabled, created_at, updated_at, created_by) VALUES (" + id + ", '" + name + "', '" + name + "', 1, '" +
          hash + "', 'normal', 1, 1, 0, 0, 'bench');"
          "INSERT INTO registration_presence (user_id, present) VALUES (" + id + ", 1);"
          "INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (" + id + ", 'visible');"
          "INSERT INTO user_link_sync (user_id, created, created_by, last_set_by) VALUES (" + id +
          ", 0, 'bench', 'bench');");
    }
    for (int i = 0; i < 20; ++i) {
      std::string id = fmt_id(100'000 + i);
      (void)connection->execute_batch(
          "INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, reason) VALUES (" + id + ", 'spam" +
          std::to_string(i) + "*', '203.0.113." + std::to_string(i) + "', '2024-01-01T00:00:00.000Z', 'spam');");
    }
    (void)connection->execute_batch("COMMIT");
    store = std::make_shared<MainLoginStore>(pool);
  }
  ~LoginDatabase() { std::filesystem::remove_all(dir); }

  static std::string fmt_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "X'%032x'", n);
    return text;
  }

  LoginCheckRequest request(const std::string& name) const {
    LoginCheckRequest request;
    request.database = store;
    request.username = name;
    request.username_key = name_key(name);
    request.peer_address = PeerAddress::v4(192, 0, 2, 9);
    request.display_address = "192.0.2.9";
    request.password = make_secret("secret");
    request.recent_addresses = std::make_shared<RecentClientAddresses>();
    request.reconnect_check = true;
    request.login_time = std::chrono::system_clock::now();
    return request;
  }
};

void BM_LoginDecisionUnregisteredName(benchmark::State& state) {
  static std::unique_ptr<LoginDatabase> database;
  if (state.thread_index() == 0) {
    database.reset();  // its destructor removes the folder the next one uses
    database = std::make_unique<LoginDatabase>();
  }
  for (auto _ : state) {
    auto outcome = run_login_check(database->request("visitor" + std::to_string(state.thread_index())));
    if (outcome.index() != 2) state.SkipWithError("not accepted");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["threads"] = state.threads();
}
BENCHMARK(BM_LoginDecisionUnregisteredName)->UseRealTime();
BENCHMARK(BM_LoginDecisionUnregisteredName)->Threads(4)->UseRealTime();
BENCHMARK(BM_LoginDecisionUnregisteredName)->Threads(8)->UseRealTime();

void BM_LoginDecisionRegisteredName(benchmark::State& state) {
  LoginDatabase database;
  for (auto _ : state) {
    auto outcome = run_login_check(database.request("member42"));
    if (outcome.index() != 1) state.SkipWithError("not accepted");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginDecisionRegisteredName)->Unit(benchmark::kMillisecond);

// The Argon2id verification inside the registered decision, at the
// configured cost (19 MiB, 2 passes, 1 lane). The hashes run under the
// server's heap policy (large blocks mapped apart), which serve sets at start
// and which then stays for the rest of this process.
void BM_Argon2idVerifyAtTheConfiguredCost(benchmark::State& state) {
  brellix::platform::return_large_blocks_to_system();
  auto hash = brellix::support::hash_password("secret").value();
  for (auto _ : state) benchmark::DoNotOptimize(brellix::support::verify_password("secret", hash));
}
BENCHMARK(BM_Argon2idVerifyAtTheConfiguredCost)->Unit(benchmark::kMillisecond);

// A new hash at the configured cost, on one thread and on four at once (the
// password gate's most): items/s per thread is hashes/s per core.
void BM_Argon2idHashAtTheConfiguredCost(benchmark::State& state) {
  brellix::platform::return_large_blocks_to_system();
  for (auto _ : state) {
    auto hash = brellix::support::hash_password("secret");
    if (!hash) state.SkipWithError("no hash");
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Argon2idHashAtTheConfiguredCost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Argon2idHashAtTheConfiguredCost)->Unit(benchmark::kMillisecond)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace brellix::registry
