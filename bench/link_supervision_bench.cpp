// Link synchronisation: building a new link's initial burst from 5,000
// online and 2,000 remote users, and applying a peer's burst of 2,000 users
// with 20,000 remote users already known.
#include <benchmark/benchmark.h>

#include "links/supervision/link_burst.h"
#include "links/supervision/local_link_host.h"
#include "registry/registry_impl.h"
#include "server/registry/registry_fixture.h"

namespace {

using namespace brellix;

struct Populated {
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create(
      registry::RegistryOptions{registry::DatabaseContext{"/data/main.sqlite", 0, nullptr}, nullptr});
  std::shared_ptr<registry::RemoteUserTable> remote = registry::RemoteUserTable::create(registry->admission_lock());
  std::vector<registry::testing::TestTerminal> terminals;

  Populated(int online, int remote_users, std::uint64_t generation) {
    for (int i = 0; i < online; ++i) {
      auto terminal = registry::testing::log_in(*registry, registry::testing::login_of("user" + std::to_string(i)));
      if (terminal) terminals.push_back(std::move(*terminal));
    }
    for (int i = 0; i < remote_users; ++i) {
      links::LinkUserRecord user;
      user.nick = "far" + std::to_string(i);
      user.route_id = 2;
      user.client = "client";
      (void)remote->register_remote_user(links::remote_record_of(user, generation));
    }
  }
};

void BM_InitialBurst5000Online2000Remote(benchmark::State& state) {
  Populated world(5000, 2000, 3);
  links::BurstInputs inputs;
  inputs.own_route = 1;
  inputs.peer_generation = 9;
  inputs.max_sessions = 10000;
  inputs.limits = links::compute_link_sync_limits(10000, 2048);
  links::TopologyEntry behind;
  behind.hostname = "far.test";
  behind.route_id = 2;
  behind.parent_route_id = 1;
  inputs.servers = {behind};
  std::size_t frames = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto burst = links::build_initial_burst(inputs, *world.registry, *world.remote);
    if (!burst) state.SkipWithError(burst.error().error_id.c_str());
    frames = burst ? burst->size() : 0;
    bytes = 0;
    if (burst)
      for (const auto& message : *burst) bytes += message.payload.size() + 4;
    benchmark::DoNotOptimize(burst);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InitialBurst5000Online2000Remote)->Unit(benchmark::kMillisecond);

void BM_ApplyBurst2000UsersWith20000Known(benchmark::State& state) {
  std::uint64_t generation = 100;
  for (auto _ : state) {
    state.PauseTiming();
    Populated world(0, 20000, 3);
    auto host = links::make_local_link_host(links::LocalLinkHostInputs{
        world.registry, world.remote, persistence::MainDatabase{"/data/main.sqlite"}, nullptr, 10000, 2048, 1, {}});
    links::SyncBatch batch;
    for (int i = 0; i < 2000; ++i) {
      links::LinkUserRecord user;
      user.nick = "near" + std::to_string(i);
      user.route_id = 7;
      batch.users.push_back(std::move(user));
    }
    batch.peer_route = 7;
    state.ResumeTiming();
    auto preview = host->preview_user_collisions(batch.users);
    auto applied = host->apply_previewed_sync_batch(*preview, ++generation, std::move(batch), {});
    benchmark::DoNotOptimize(applied);
  }
}
BENCHMARK(BM_ApplyBurst2000UsersWith20000Known)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
