// Link synchronisation at the sizes a busy server links with:
//  - the initial burst of 5,000 online and 2,000 remote users, 1,000
//    channels of 5 members and 8,096 registered accounts, built from the
//    registry, the remote-user table, the channel registry and main.sqlite
//    and written by the link writer over loopback, plain and packed in 8016
//    containers (time, frames, bytes built, bytes on the wire);
//  - applying a peer's burst of 7,000 users in 1,000 channels of 5 with
//    20,000 remote users known: the apply's time, the longest wait for the
//    registry's admission lock while it runs (what any admission waits at
//    worst) and the latency of logins running beside it;
//  - preparing 1,000 account rows of a peer (checks, Argon2id, sealing;
//    no lock is held);
//  - 8013 admissions through the link host, each as a link session awaits
//    it, with 10,000 local users online, alone and beside 5,000 logins/s;
//  - lifecycle events (a login's 8013, a logout's 8014) through the serving
//    LifecycleLinks to 3 links, fed by the registry's lifecycle queue, beside
//    the logins that cause them;
//  - the memory of a link whose peer stopped reading, 10,000 events/s,
//    until the writer ends it.
// Logins here are the registry's part of a login (name claim under the
// admission lock, commit) and a logout its cleanup.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_fixture.h"
#include "bootstrap/link_wiring.h"
#include "features/search/linked_share_service.h"
#include "features/search/linked_serving.h"
#include "guild/guild_linked_users.h"
#include "bootstrap/user_lifecycle.h"
#include "links/link_runtime.h"
#include "links/store/linked_servers.h"
#include "links/supervision/link_burst.h"
#include "links/supervision/link_writer.h"
#include "links/supervision/local_link_host.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/registration.h"
#include "persistence/sqlite.h"
#include "registry/lifecycle_sink.h"
#include "registry/session_cleanup.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "server/links/link_table_fixture.h"
#include "settings/store/open_nap_settings.h"
#include "testkit/command_services_stand_ins.h"
#include "testkit/plain_guild_port.h"
#include "testkit/temp_dir.h"

namespace brellix {
namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// `count` registered accounts "acct0" ... in `database`, as registration
// stores them: the first registered, the others copies of its rows under
// their own names (one Argon2id hash instead of `count`).
void store_accounts(const persistence::MainDatabase& database, int count) {
  persistence::AccountRegistration account;
  account.username = "acct0";
  account.password = "acctpass0";
  account.level = 1;
  account.created_by = "bench";
  account.last_set_by = "bench";
  account.new_id = bench::account_id(0x51);
  if (!persistence::register_account(database, account)) std::abort();
  const std::string copies = std::to_string(count - 1);
  auto connection = persistence::open_main_database(database);
  if (!connection ||
      !connection->execute_batch(
          "CREATE TEMP TABLE copies AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          copies +
          ") SELECT i, randomblob(16) AS id FROM n;"
          "INSERT INTO users SELECT copies.id, 'acct' || i, 'acct' || i, username_key_version, password_hash, "
          "password_kind, level, enabled, created_at, updated_at, created_by FROM users, copies "
          "WHERE users.username_key = 'acct0';"
          "INSERT INTO user_state SELECT copies.id, generic_wallop_preference FROM user_state, copies "
          "WHERE user_state.user_id = (SELECT id FROM users WHERE username_key = 'acct0');"
          "INSERT INTO user_link_sync SELECT copies.id, password_ciphertext, downloads, uploads, last_ipv4, "
          "last_seen, state_bits, created, created_by, last_set_by, credential_encoding, last_ipv6 "
          "FROM user_link_sync, copies WHERE user_link_sync.user_id = (SELECT id FROM users WHERE username_key = "
          "'acct0');"
          "INSERT INTO registration_presence SELECT copies.id, 1 FROM copies;"
          "DROP TABLE copies;")) {
    std::abort();
  }
  // Each copy gets a password of its own, sealed as registration seals it,
  // so that no two account frames repeat one credential.
  auto cipher = persistence::get_application_cipher(database);
  auto update = connection->prepare(
      "UPDATE user_link_sync SET password_ciphertext = ?1 WHERE user_id = (SELECT id FROM users WHERE username_key = ?2)");
  if (!cipher || !update || !connection->execute_batch("BEGIN")) std::abort();
  for (int i = 1; i < count; ++i) {
    const std::string password = "pw" + std::to_string(i * 7919 % 100'003) + "x" + std::to_string(i);
    auto sealed = persistence::encrypt_with_application_secret(
        *cipher, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
    const std::string key = "acct" + std::to_string(i);
    if (!sealed || !update->bind_blob(1, *sealed) || !update->bind_text(2, key) || !update->step()) std::abort();
    update->reset();
  }
  if (!connection->execute_batch("COMMIT")) std::abort();
}

// A connected loopback pair on the scheduler: the writer's end and the
// peer's.
struct SocketPair {
  std::shared_ptr<asio::ip::tcp::socket> ours;
  std::shared_ptr<asio::ip::tcp::socket> peer;
};

SocketPair connect_pair(runtime::Scheduler& scheduler) {
  auto make = [](asio::any_io_executor executor) -> runtime::Awaitable<SocketPair> {
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    auto peer = std::make_shared<asio::ip::tcp::socket>(executor);
    auto connecting = peer->async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await std::move(connecting);
    auto accepting = acceptor.async_accept(asio::use_awaitable);
    auto ours = std::make_shared<asio::ip::tcp::socket>(co_await std::move(accepting));
    co_return SocketPair{ours, peer};
  };
  return scheduler.block_on(make(scheduler.executor())).value();
}

// Reads the peer's end until it closes; the bytes seen.
runtime::Awaitable<void> count_until_closed(std::shared_ptr<asio::ip::tcp::socket> peer,
                                            std::shared_ptr<std::atomic<std::uint64_t>> bytes) {
  std::vector<char> chunk(64 * 1024);
  boost::system::error_code error;
  for (;;) {
    auto reading = peer->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    const auto got = co_await std::move(reading);
    if (error) co_return;
    *bytes += got;
  }
}

// ---------------------------------------------------------------------------
// The initial burst.

struct BurstWorld {
  BurstWorld() {
    database.emplace(bench::open_bench_database(dir.path(), "alpha.bench"));
    store_accounts(*database, 8'096);
    std::vector<registry::SessionKey> keys;
    for (int i = 0; i < 5'000; ++i) {
      keys.push_back(users.log_in(bench::login_record("user" + std::to_string(i)),
                                  {.address = bench::indexed_address(5, i)}));
    }
    for (int c = 0; c < 1'000; ++c) {
      for (int m = 0; m < 5; ++m) {
        bench::join_bench_channel(channels, *users.registry, keys[static_cast<std::size_t>(5 * c + m)],
                                  "#chan" + std::to_string(c), 100, 2'000);
      }
    }
    for (int i = 0; i < 2'000; ++i) {
      registry::RemoteUserRecord user;
      user.nick = "far" + std::to_string(i);
      user.route_id = 2;
      user.link_generation = 3;
      user.client_info = "client";
      if (!users.remote->register_remote_user(user)) std::abort();
    }
  }

  links::BurstInputs inputs() const {
    links::BurstInputs made;
    made.own_route = 1;
    made.peer_generation = 9;
    made.max_sessions = 10'000;
    made.accepting_side = true;
    made.limits = links::compute_link_sync_limits(10'000, 2048);
    made.limits.sync_registered = true;
    links::TopologyEntry behind;
    behind.hostname = "far.bench";
    behind.route_id = 2;
    behind.parent_route_id = 1;
    made.servers = {behind};
    made.database = database;
    made.channels = channels;
    return made;
  }

  brellix::testing::TempDir dir;
  std::optional<persistence::MainDatabase> database;
  bench::LocalUsers users;
  channels::ChannelContext channels = channels::new_channel_context(8192, settings::ProtocolLocale::En);
};

void BM_InitialBurst(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  BurstWorld world;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  std::size_t frames = 0, accounts = 0;
  std::uint64_t built_bytes = 0, wire_bytes = 0;
  double build_ms = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto burst = links::build_initial_burst(world.inputs(), *world.users.registry, *world.users.remote);
    build_ms += millis(Clock::now() - started);
    if (!burst) {
      state.SkipWithError(burst.error().error_id.c_str());
      return;
    }
    frames = burst->size();
    built_bytes = 0;
    accounts = 0;
    auto [sender, receiver] = runtime::make_unbounded_queue<features::LinkOutboundMessage>();
    const auto now = scheduler.clock().now();
    for (auto& message : *burst) {
      built_bytes += message.payload.size() + 4;
      if (message.message_type == 8026 ||
          (message.message_type == 8003 && message.payload.view().starts_with("8026 ")))
        ++accounts;
      (void)links::push_link_frame(sender, std::move(message), 5, now);
    }
    { auto closed = std::move(sender); }
    // The writer drains the burst; the peer reads until the writer's end closes.
    auto pair = connect_pair(scheduler);
    auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    runtime::TaskSet reader(scheduler.executor());
    reader.spawn(count_until_closed(pair.peer, bytes));
    auto write = [](std::shared_ptr<asio::ip::tcp::socket> socket, links::LinkOutboundReceiver queue,
                    runtime::Clock* clock, bool compressed) -> runtime::Awaitable<void> {
      auto writing = links::run_link_writer(*socket, std::move(queue), 5, compressed, clock,
                                            links::LinkCompression{compressed, 2048});
      co_await std::move(writing);
      socket->close();
    };
    (void)scheduler.block_on(write(pair.ours, std::move(receiver), &scheduler.clock(), compressed));
    (void)scheduler.block_on(reader.join());
    wire_bytes = bytes->load();
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["account_frames"] = static_cast<double>(accounts);
  state.counters["built_bytes"] = static_cast<double>(built_bytes);
  state.counters["wire_bytes"] = static_cast<double>(wire_bytes);
  state.counters["build_ms"] = build_ms / rounds;
}
BENCHMARK(BM_InitialBurst)->ArgName("compressed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Logins beside link work.

// Logs names in and out as fast as `per_second` allows (0: no pause) until
// stopped, recording each login's time (claim under the admission lock and
// commit); a logout is the session's cleanup.
class LoginLoop {
 public:
  LoginLoop(std::shared_ptr<registry::SessionRegistry> registry, std::shared_ptr<registry::RemoteUserTable> remote,
            std::string prefix, int per_second)
      : registry_(std::move(registry)), remote_(std::move(remote)), prefix_(std::move(prefix)) {
    thread_ = std::thread([this, per_second] { run(per_second); });
  }
  ~LoginLoop() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t logins() const { return logins_; }
  std::uint64_t refused() const { return refused_; }
  double seconds() const { return seconds_; }
  const std::vector<double>& latencies_ms() const { return latencies_; }

 private:
  void run(int per_second) {
    const auto started = Clock::now();
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
    auto known = [this](std::string_view name) {
      auto found = remote_->lookup_remote_user(name);
      return found && *found;
    };
    for (std::uint64_t i = 0; !stopping_; ++i) {
      if (per_second > 0) {
        const auto due = started + std::chrono::microseconds(i * 1'000'000 / static_cast<std::uint64_t>(per_second));
        std::this_thread::sleep_until(due);
      }
      const std::string nick = prefix_ + std::to_string(i % 1000);
      const auto begun = Clock::now();
      if (known(nick)) {
        ++refused_;
        continue;
      }
      auto key = registry_->reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
      if (!key) {
        ++refused_;
        continue;
      }
      registry::LoginRecord login = bench::login_record(nick);
      registry::AdmissionOptions options{nullptr, registry::PeerAddress::v4(10, 9, 0, 1), std::nullopt, 0, 0,
                                         std::nullopt, 0,       std::nullopt};
      if (!registry_->commit_session(*key, std::move(login), egress, std::move(options))) {
        ++refused_;
        continue;
      }
      latencies_.push_back(millis(Clock::now() - begun));
      ++logins_;
      (void)registry::recover_session_cleanup(*registry_, *key, false);
      while (outbound.try_receive()) {
      }
    }
    seconds_ = std::chrono::duration<double>(Clock::now() - started).count();
  }

  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_;
  std::string prefix_;
  std::atomic<bool> stopping_{false};
  std::uint64_t logins_ = 0;
  std::uint64_t refused_ = 0;
  double seconds_ = 0;
  std::vector<double> latencies_;
  std::thread thread_;
};

// Takes and releases the admission lock in a loop until stopped; the
// longest wait is the longest time another holder kept it.
class AdmissionProbe {
 public:
  explicit AdmissionProbe(registry::AdmissionLockHandle lock) : lock_(std::move(lock)) {
    thread_ = std::thread([this] {
      while (!stopping_) {
        const auto begun = Clock::now();
        { auto held = lock_->lock(); }
        longest_ = std::max(longest_, millis(Clock::now() - begun));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  ~AdmissionProbe() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double longest_ms() const { return longest_; }

 private:
  registry::AdmissionLockHandle lock_;
  std::atomic<bool> stopping_{false};
  double longest_ = 0;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Applying a peer's burst.

links::SyncBatch peer_burst(int users, int channels, int members) {
  links::SyncBatch batch;
  for (int i = 0; i < users; ++i) {
    links::LinkUserRecord user;
    user.nick = "near" + std::to_string(i);
    user.route_id = 7;
    user.client = "client";
    batch.users.push_back(std::move(user));
  }
  for (int c = 0; c < channels; ++c) {
    links::LinkChannelDefinition definition;
    definition.name = "#near" + std::to_string(c);
    batch.channels.push_back(definition);
    std::vector<std::string> names;
    for (int m = 0; m < members; ++m) names.push_back("near" + std::to_string((c * members + m) % users));
    batch.channel_members.emplace_back(definition.name, std::move(names));
  }
  batch.peer_route = 7;
  links::TopologyEntry peer;
  peer.hostname = "near.bench";
  peer.route_id = 7;
  batch.topology = {peer};
  return batch;
}

void BM_ApplyBurstWith20000Known(benchmark::State& state) {
  const int logins_per_second = static_cast<int>(state.range(0));
  const bool with_logins = logins_per_second != 0;
  std::uint64_t generation = 100;
  double longest_wait = 0;
  std::vector<double> latencies;
  std::uint64_t logins = 0;
  double apply_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto registry = registry::SessionRegistry::create();
    auto remote = registry::RemoteUserTable::create(registry->admission_lock());
    for (int i = 0; i < 20'000; ++i) {
      registry::RemoteUserRecord user;
      user.nick = "far" + std::to_string(i);
      user.route_id = 2;
      user.link_generation = 3;
      if (!remote->register_remote_user(user)) std::abort();
    }
    auto host = links::make_local_link_host(
        links::LocalLinkHostInputs{registry, remote, std::nullopt, nullptr, 10'000, 2048, 1, {}});
    auto batch = peer_burst(7'000, 1'000, 5);
    std::optional<LoginLoop> loop;
    if (with_logins) loop.emplace(registry, remote, "local", std::max(0, logins_per_second));
    AdmissionProbe probe(registry->admission_lock());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
    const auto started = Clock::now();
    auto preview = host->preview_user_collisions(batch.users);
    auto applied = host->apply_previewed_sync_batch(*preview, ++generation, std::move(batch), runtime::SteadyTime::max());
    apply_ms += millis(Clock::now() - started);
    state.PauseTiming();
    probe.stop();
    if (loop) {
      loop->stop();
      logins += loop->logins();
      latencies.insert(latencies.end(), loop->latencies_ms().begin(), loop->latencies_ms().end());
    }
    longest_wait = std::max(longest_wait, probe.longest_ms());
    if (!std::holds_alternative<links::SyncApplied>(applied) || remote->count_remote_users().value_or(0) != 27'000) {
      state.SkipWithError("the burst was not applied");
      return;
    }
    state.ResumeTiming();
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["apply_ms"] = apply_ms / rounds;
  state.counters["admission_wait_max_ms"] = longest_wait;
  if (with_logins) {
    state.counters["logins_during"] = static_cast<double>(logins) / rounds;
    state.counters["login_p50_ms"] = percentile(latencies, 0.5);
    state.counters["login_p99_ms"] = percentile(latencies, 0.99);
    state.counters["login_max_ms"] = percentile(latencies, 1.0);
  }
}
// Logins beside it: none, 5,000/s, as fast as one thread goes (-1).
BENCHMARK(BM_ApplyBurstWith20000Known)
    ->ArgName("logins_per_s")
    ->Arg(0)
    ->Arg(5'000)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Preparing a peer's account rows.

// Arguments: rows, hashing threads (0: the serving width for this machine),
// and whether the rows are a relink (every account already stored with the
// listed password, from a first preparation merged before timing).
void BM_PrepareAccountRows(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::size_t width = state.range(1) == 0 ? links::account_hashing_width(runtime::available_processors())
                                                : static_cast<std::size_t>(state.range(1));
  const bool relink = state.range(2) != 0;
  brellix::testing::TempDir dir;
  auto database = bench::open_bench_database(dir.path(), "alpha.bench");
  runtime::BlockingPool pool;
  auto registry = registry::SessionRegistry::create();
  auto host = links::make_local_link_host(links::LocalLinkHostInputs{
      registry, registry::RemoteUserTable::create(registry->admission_lock()), database, nullptr, 10'000, 2048, 1, {}},
      persistence::LinkedUserHashing{&pool, width});
  const auto records_of = [rows] {
    std::vector<links::RegisteredAccountRecord> records;
    for (int i = 0; i < rows; ++i) {
      links::RegisteredAccountRecord record;
      record.nick = "peer" + std::to_string(i);
      const auto encoded = persistence::slavanap_encode_password("peerpass" + std::to_string(i));
      record.credential = links::WipedBytes(std::vector<std::uint8_t>(encoded.begin(), encoded.end()));
      record.created_by = "peer";
      record.last_set_by = "peer";
      records.push_back(std::move(record));
    }
    return records;
  };
  const auto far = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
  if (relink) {
    auto first = host->prepare_account_rows(records_of(), far(), nullptr);
    links::SyncBatch batch;
    if (first) batch.registered = *first;
    batch.peer_route = 9;
    auto applied = host->apply_previewed_sync_batch({}, 5, std::move(batch), far());
    if (!first || !std::holds_alternative<links::SyncApplied>(applied)) {
      state.SkipWithError("the first list was not stored");
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto records = records_of();
    state.ResumeTiming();
    auto prepared = host->prepare_account_rows(std::move(records), far(), nullptr);
    if (!prepared || !*prepared) {
      state.SkipWithError("the rows were not prepared");
      return;
    }
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = static_cast<double>(width);
}
BENCHMARK(BM_PrepareAccountRows)
    ->Args({1'000, 1, 0})
    ->Args({1'000, 0, 0})
    ->Args({1'000, 0, 1})
    ->Args({8'096, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// 8013 admissions.

void BM_RemoteLoginAdmissions(benchmark::State& state) {
  const int logins_per_second = static_cast<int>(state.range(0));
  constexpr int kAdmissions = 20'000;
  brellix::testing::TempDir dir;
  auto database = bench::open_bench_database(dir.path(), "alpha.bench");
  // The serving hot paths' connections, as the running server attaches them.
  auto hot_connections = persistence::attach_connection_pool(database, 4);
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  bench::LocalUsers users;
  users.remote = registry::RemoteUserTable::create(users.registry->admission_lock());
  for (int i = 0; i < 10'000; ++i) {
    users.log_in(bench::login_record("user" + std::to_string(i)), {.address = bench::indexed_address(6, i)});
  }
  auto links_runtime =
      std::make_shared<links::LinkRuntime>(1, std::make_shared<links::LinkTableCell>(scheduler.clock(), 2048));
  links_runtime->blocking_pool = &scheduler.blocking_pool();
  auto host = links::make_local_link_host(
      links::LocalLinkHostInputs{users.registry, users.remote, database, nullptr, 10'000, 2048, 1, {}});
  std::uint64_t generation = 10;
  double seconds = 0;
  std::uint64_t admitted = 0;
  std::uint64_t logins = 0;
  double login_seconds = 0;
  std::vector<double> latencies;
  for (auto _ : state) {
    ++generation;
    std::vector<links::LinkUserRecord> records;
    for (int i = 0; i < kAdmissions; ++i) {
      links::LinkUserRecord record;
      record.nick = "g" + std::to_string(generation) + "far" + std::to_string(i);
      record.route_id = 2;
      record.client = "client";
      record.ipv4 = 0x0100000a + static_cast<std::uint32_t>(i << 8);
      records.push_back(std::move(record));
    }
    std::optional<LoginLoop> loop;
    if (logins_per_second > 0) loop.emplace(users.registry, users.remote, "churn", logins_per_second);
    auto admit_all = [](std::shared_ptr<links::LinkHost> host, std::shared_ptr<links::LinkRuntime> runtime,
                        std::vector<links::LinkUserRecord> records, std::uint64_t generation)
        -> runtime::Awaitable<std::uint64_t> {
      std::uint64_t stored = 0;
      for (auto& record : records) {
        auto admitting = host->admit_remote_login(std::move(record), runtime, generation, 1);
        if (co_await std::move(admitting) == 1) ++stored;
      }
      co_return stored;
    };
    const auto started = Clock::now();
    const auto stored = scheduler.block_on(admit_all(host, links_runtime, std::move(records), generation)).value();
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
    admitted += stored;
    if (loop) {
      loop->stop();
      logins += loop->logins();
      login_seconds += loop->seconds();
      latencies.insert(latencies.end(), loop->latencies_ms().begin(), loop->latencies_ms().end());
    }
    if (stored != kAdmissions) {
      state.SkipWithError("an 8013 was not admitted");
      return;
    }
  }
  state.counters["admissions/s"] = static_cast<double>(admitted) / seconds;
  if (logins_per_second > 0) {
    state.counters["logins/s"] = static_cast<double>(logins) / login_seconds;
    state.counters["login_p99_ms"] = percentile(latencies, 0.99);
  }
}
BENCHMARK(BM_RemoteLoginAdmissions)
    ->ArgName("logins_per_s")
    ->Arg(0)
    ->Arg(5'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Lifecycle events through the serving link side.

void BM_LifecycleEventsToThreeLinks(benchmark::State& state) {
  constexpr int kLogins = 10'000;
  brellix::testing::TempDir dir;
  auto database = bench::open_bench_database(dir.path(), "alpha.bench");
  runtime::Scheduler scheduler{runtime::Scheduler::Options{4, {}}};
  auto [sink, events] = registry::make_session_lifecycle_queue(bootstrap::lifecycle_queue_capacity(10'000));
  bench::LocalUsers users(8192, std::move(sink));
  settings::OpenNapSettings settings;
  settings.server_fqdn = "alpha.bench";
  settings.max_sessions = 10'000;
  auto [stop_sender, stop] = runtime::make_watch(false);
  bootstrap::ServerLinkInputs inputs{
      .executor = scheduler.executor(),
      .clock = scheduler.clock(),
      .pool = scheduler.blocking_pool(),
      .database = database,
      .settings = settings,
      .locale = settings.protocol_locale,
      .repository = std::make_shared<const links::LinkedServerRepository>(links::LinkedServerRepository{
          database, links::make_link_settings_publisher(links::default_link_settings())}),
      .stop = std::move(stop),
      .registry = users.registry,
      .remote_users = users.remote,
      // No guild runs here.
      .user_notices = guild::make_linked_user_notices({}),
  };
  // The command side the relayed messages would run on; this benchmark
  // sends none.
  features::LinkedServing serving{.context = {.guild = brellix::testing::plain_guild_port()}};
  serving.context.registry = users.registry;
  serving.context.pool = &scheduler.blocking_pool();
  auto queries = std::make_shared<features::LinkedShareQueryService>(std::move(serving), scheduler.clock(),
                                                                     scheduler.executor());
  auto legacy = std::make_shared<settings::LegacyConfigContext>();
  legacy->database = database;
  auto command_runtime = users.delivered(users.runtime_builder());
  auto channel_services = std::make_shared<const features::ChannelServices>(brellix::testing::stand_in_channel_services(
      command_runtime, scheduler.blocking_pool(), channels::ChannelListContext{}));
  bootstrap::LinkCommandSide commands{
      std::move(command_runtime),
      std::move(channel_services),
      features::BrokeringContext{.guild = brellix::testing::plain_guild_port()},
      std::make_shared<const features::TransferGates>(),
      queries,
      std::make_shared<const persistence::FilenameBlockList>(persistence::empty_filename_block_list(database)),
      std::shared_ptr<const settings::LegacyConfigContext>(std::move(legacy)),
      std::make_shared<features::GuildPort>()};
  auto server_links = bootstrap::start_server_links(std::move(inputs), std::move(commands));
  std::vector<links::LinkOutboundReceiver> queues;
  {
    auto table = server_links.supervisor->runtime()->table->blocking_lock();
    for (int i = 0; i < 3; ++i) {
      queues.push_back(links::testing_support::add_synchronized_link(*table, "peer" + std::to_string(i) + ".bench",
                                                                     10 + i, 50 + static_cast<std::uint64_t>(i)));
    }
  }
  runtime::TaskSet tasks(scheduler.executor());
  bootstrap::UserLifecycleTask task{std::move(events),
                                    users.registry,
                                    users.delivered(users.runtime_builder()),
                                    channels::new_channel_context(8192, settings::ProtocolLocale::En),
                                    nullptr,
                                    std::nullopt,
                                    server_links.lifecycle,
                                    {},
                                    {},
                                    &scheduler.clock()};
  tasks.spawn(bootstrap::run_user_lifecycle_task(std::move(task)));

  // Counts what reached the three links; true once `wanted` frames reached each.
  std::uint64_t seen = 0;
  auto drained = [&](std::uint64_t wanted) {
    for (auto& queue : queues)
      while (queue.try_receive()) ++seen;
    return seen >= 3 * wanted;
  };
  auto wait_drained = [&](std::uint64_t wanted) {
    const auto give_up = Clock::now() + std::chrono::minutes(2);
    while (!drained(wanted)) {
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  };
  // Logins first, all of them online until their 8013s are out (a user who
  // left before the task reads the login is not announced); then the
  // logouts. Each phase's rate is its events over the time until the last
  // one reached the links, beside the rate the registry took them at.
  std::uint64_t total = 0;
  double seconds = 0;
  double caller_seconds = 0;
  std::uint64_t refused = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<bench::Terminal> online;
    for (int i = 0; i < kLogins; ++i) {
      const std::string nick = "life" + std::to_string(total / 2 + static_cast<std::uint64_t>(i));
      auto key = users.registry->reserve_session_name(registry::name_key(nick), registry::SessionId::random());
      if (!key) {
        ++refused;
        continue;
      }
      auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
      registry::AdmissionOptions options{nullptr, bench::indexed_address(7, i), std::nullopt, 0, 0,
                                         std::nullopt, 0,       std::nullopt};
      if (!users.registry->commit_session(*key, bench::login_record(nick), std::move(egress), std::move(options))) {
        ++refused;
        continue;
      }
      online.push_back(bench::Terminal{*key, std::move(outbound), std::move(close_requests)});
    }
    caller_seconds += std::chrono::duration<double>(Clock::now() - started).count();
    if (!wait_drained(total + kLogins)) {
      state.SkipWithError("the logins never reached the links");
      return;
    }
    const auto logged_in = Clock::now();
    for (auto& terminal : online) (void)registry::recover_session_cleanup(*users.registry, terminal.key, true);
    caller_seconds += std::chrono::duration<double>(Clock::now() - logged_in).count();
    total += 2 * kLogins;
    if (!wait_drained(total)) {
      state.SkipWithError("the logouts never reached the links");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
  }
  users.registry->close_lifecycle_sink();
  (void)scheduler.block_on(server_links.supervisor->stop(std::chrono::seconds(5)));
  state.counters["events/s"] = static_cast<double>(total) / seconds;
  state.counters["registry_events/s"] = static_cast<double>(total) / caller_seconds;
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_LifecycleEventsToThreeLinks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---------------------------------------------------------------------------
// A link whose peer stopped reading.

void BM_StoppedReaderUnder10000EventsPerSecond(benchmark::State& state) {
  constexpr int kPerSecond = 10'000;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  const auto payload = std::string("someone_online_here pw \"client 1.0\" 1 16777343 6699 0 0 0 0 -1 -1 3 0 1 0 0");
  for (auto _ : state) {
    auto pair = connect_pair(scheduler);  // the peer never reads
    auto [sender, receiver] = runtime::make_unbounded_queue<features::LinkOutboundMessage>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    runtime::TaskSet writer(scheduler.executor());
    auto write = [](std::shared_ptr<asio::ip::tcp::socket> socket, links::LinkOutboundReceiver queue,
                    runtime::Clock* clock, std::shared_ptr<std::atomic<bool>> ended) -> runtime::Awaitable<void> {
      auto writing = links::run_link_writer(*socket, std::move(queue), 5, false, clock);
      co_await std::move(writing);
      *ended = true;
    };
    writer.spawn(write(pair.ours, std::move(receiver), &scheduler.clock(), ended));
    const auto before = resident_bytes();
    std::uint64_t peak = before;
    const auto started = Clock::now();
    std::uint64_t pushed = 0;
    double ended_after = 0;
    for (std::uint64_t tick = 0; tick < 90 * 100; ++tick) {
      std::this_thread::sleep_until(started + std::chrono::milliseconds(10 * tick));
      if (ended->load()) {
        ended_after = std::chrono::duration<double>(Clock::now() - started).count();
        break;
      }
      const auto now = scheduler.clock().now();
      for (int i = 0; i < kPerSecond / 100; ++i) {
        if (links::push_link_frame(sender, protocol::Message{8013, protocol::SharedBytes::copy_of(payload)}, 5, now))
          ++pushed;
      }
      if (tick % 100 == 0) peak = std::max(peak, resident_bytes());
    }
    peak = std::max(peak, resident_bytes());
    if (ended_after == 0) {
      state.SkipWithError("the writer never ended the link");
      return;
    }
    state.counters["ended_after_s"] = ended_after;
    state.counters["queued_events"] = static_cast<double>(pushed);
    state.counters["peak_growth_MB"] = static_cast<double>(peak - before) / 1e6;
    state.counters["bytes/event"] = static_cast<double>(peak - before) / static_cast<double>(pushed);
  }
}
BENCHMARK(BM_StoppedReaderUnder10000EventsPerSecond)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace brellix
