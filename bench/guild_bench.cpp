// Cost of the guild's hot paths: one user announcement (9010) encoded once
// and queued to 1, 8 and 32 live peer sessions (peers reached per second),
// and 10,000 announcements from one peer taken into presence (upserts per
// second; the account lookups of the inbound path are not part of it).
// Peer queues are drained outside the timed part.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "guild/guild_presence.h"
#include "guild/guild_service.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"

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

}  // namespace
