// Cost of the guild's hot paths: one user announcement (9010) encoded once
// and queued to 1, 8 and 32 live peer sessions (peers reached per second),
// and 10,000 announcements from one peer taken into presence (upserts per
// second; the account lookups of the inbound path are not part of it).
// Peer queues are drained outside the timed part. Also: full handshakes
// (hello, proof, both checks) per second over loopback TCP, each on a new
// connection, the session not run.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "guild/guild_presence.h"
#include "guild/guild_inbound.h"
#include "guild/guild_service.h"
#include "guild/guild_session.h"
#include "guild/store/guild_peers.h"
#include "support/crypto.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace brellix;

struct Peers {
  explicit Peers(int count) {
    database.emplace(bench::open_bench_database(dir.path()));
    service = guild::GuildService::create(guild::GuildServiceConfig{*database, &scheduler.blocking_pool(),
                                                                    &scheduler.clock(), scheduler.executor(), nullptr,
                                                                    nullptr, "local", "", {}});
    auto table = service->peer_table().lock();
    for (int i = 0; i < count; ++i) {
      const std::string key = "peer" + std::to_string(i);
      effects::GuildPeerEntry entry;
      entry.server_name = key;
      auto [sender, receiver] = runtime::make_unbounded_queue<protocol::SharedBytes>();
      auto [close, closed] = runtime::make_watch<std::optional<effects::GuildCloseCommand>>(std::nullopt);
      effects::GuildPeerSession session{.capabilities = {0}, .outbound = sender};
      session.byte_limit = guild::kPeerByteLimit;
      session.close = std::make_shared<effects::GuildCloseChannel>(std::move(close));
      entry.session = std::move(session);
      queues.push_back(std::move(receiver));
      closes.push_back(std::move(closed));
      (*table)->emplace(key, std::move(entry));
    }
  }
  void drain() {
    for (auto& queue : queues)
      while (queue.try_receive()) {
      }
    // The byte budget is spent as frames are queued; the drained queue gives it back.
    auto table = service->peer_table().lock();
    for (auto& [key, entry] : **table)
      if (entry.session && entry.session->queued_bytes) entry.session->queued_bytes->store(0);
  }

  brellix::testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  std::optional<persistence::MainDatabase> database;
  std::shared_ptr<guild::GuildService> service;
  std::vector<runtime::QueueReceiver<protocol::SharedBytes>> queues;
  std::vector<runtime::WatchReceiver<std::optional<effects::GuildCloseCommand>>> closes;
};

void guild_fan_out_user_online(benchmark::State& state) {
  Peers peers(static_cast<int>(state.range(0)));
  const guild::wire::UserOnline online{"local", "alice", 1'700'000'000, 1, 120, 3, "client 1.0", 0};
  std::size_t reached = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    auto senders = peers.service->collect_peer_senders(255);
    peers.service->send_to_peers(senders, online);
    reached += senders.size();
    if (++rounds % 256 == 0) {
      state.PauseTiming();
      peers.drain();
      state.ResumeTiming();
    }
  }
  for (const auto& close : peers.closes)
    if (close.borrow()) state.SkipWithError("a peer was closed");
  state.counters["peers_per_s"] = benchmark::Counter(static_cast<double>(reached), benchmark::Counter::kIsRate);
}
BENCHMARK(guild_fan_out_user_online)->Arg(1)->Arg(8)->Arg(32);

void guild_presence_upserts_10000(benchmark::State& state) {
  std::vector<guild::wire::UserOnline> users;
  users.reserve(10'000);
  for (int i = 0; i < 10'000; ++i)
    users.push_back(guild::wire::UserOnline{"north", "user" + std::to_string(i), 1'700'000'000, 1,
                                     static_cast<std::uint32_t>(i % 500), 3, "client 1.0", 0});
  std::uint64_t token = 0;
  std::size_t upserts = 0;
  for (auto _ : state) {
    guild::GuildPresence presence;
    ++token;
    if (!presence.begin_peer("north", token, "north", std::nullopt)) state.SkipWithError("presence poisoned");
    for (const auto& user : users) {
      auto outcome = presence.upsert("north", token, user, false, {});
      benchmark::DoNotOptimize(outcome);
    }
    upserts += users.size();
  }
  state.counters["upserts_per_s"] = benchmark::Counter(static_cast<double>(upserts), benchmark::Counter::kIsRate);
}
BENCHMARK(guild_presence_upserts_10000)->Unit(benchmark::kMillisecond);

namespace asio = boost::asio;

// Accepts connections and runs the accepting side of the handshake on each;
// the connection closes after it.
brellix::runtime::Awaitable<void> accept_handshakes(asio::ip::tcp::acceptor* acceptor,
                                                    std::shared_ptr<guild::GuildService> service) {
  auto inbound = guild::make_listener_guild(service);
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    std::array<std::uint8_t, 4> header{};
    auto [read_error, got] = co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (read_error) continue;
    std::string payload(static_cast<std::size_t>(header[0] | (header[1] << 8)), '\0');
    auto [payload_error, payload_got] =
        co_await asio::async_read(socket, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    if (payload_error) continue;
    protocol::Message first{static_cast<std::uint16_t>(header[2] | (header[3] << 8)),
                            protocol::SharedBytes::copy_of(payload)};
    auto accepted = co_await inbound->accept_guild_handshake(socket, std::move(first));
    benchmark::DoNotOptimize(accepted);
  }
}

// The initiating side once; empty on success, else the failure's reason.
brellix::runtime::Awaitable<std::string> dial_once(std::shared_ptr<guild::GuildService> service,
                                                   guild::DialPlan plan) {
  auto dialled = co_await guild::initiate_guild_handshake(std::move(service), std::move(plan));
  if (!dialled) co_return dialled.error().description.empty() ? std::string("failed") : dialled.error().description;
  co_return std::string();
}

void guild_handshakes_loopback(benchmark::State& state) {
  const std::string key(32, 'k');
  brellix::testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  auto make = [&](const std::string& folder, std::string name) {
    std::filesystem::create_directories(dir.path() / folder);
    auto database = bench::open_bench_database(dir.path() / folder);
    return std::pair{database, guild::GuildService::create(guild::GuildServiceConfig{
                                   database, &scheduler.blocking_pool(), &scheduler.clock(), scheduler.executor(),
                                   nullptr, nullptr, std::move(name), "", {}})};
  };
  auto [alpha_db, alpha] = make("alpha", "alpha");
  auto [bravo_db, bravo] = make("bravo", "bravo");
  // Bravo knows alpha (never dialled: no reconnect, a closed port).
  guild::GuildPeerInput input;
  input.hostname = "alpha";
  input.port = 1;
  input.connect_host = "127.0.0.1";
  input.key = support::as_bytes(key);
  input.auto_reconnect = false;
  if (!guild::add_guild_peer(bravo_db, input)) state.SkipWithError("peer row not stored");
  if (!scheduler.block_on(bravo->reload_peers()).value_or(false)) state.SkipWithError("peers not loaded");
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(
      scheduler.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor->local_endpoint().port();
  bravo->spawn(accept_handshakes(acceptor.get(), bravo));

  std::size_t done = 0;
  for (auto _ : state) {
    guild::DialPlan plan{"bravo", "127.0.0.1", port, registry::make_secret(key)};
    auto failure = scheduler.block_on(dial_once(alpha, std::move(plan)));
    if (!failure || !failure->empty()) {
      state.SkipWithError(failure ? ("handshake failed: " + *failure).c_str() : "task failed");
      break;
    }
    ++done;
  }
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  scheduler.block_on([](asio::ip::tcp::acceptor* a) -> runtime::Awaitable<void> {
    boost::system::error_code ignored;
    a->close(ignored);
    co_return;
  }(acceptor.get()));
  (void)scheduler.block_on(alpha->stop(std::chrono::seconds(5)));
  (void)scheduler.block_on(bravo->stop(std::chrono::seconds(5)));
}
BENCHMARK(guild_handshakes_loopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
