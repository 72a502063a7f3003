// The database steps of one search and of one login decision, measured on a
// migrated main.sqlite holding one registered account:
// - BM_SearchPointSteps: the point settings read, the balance read and the
//   search's charge, through a handle without a pool (a connection opened
//   and verified per step) and through a handle with one (reused
//   connections, statements kept prepared). Arg: 0 without, 1 with a pool.
// - BM_LoginStoreSteps: the account lookup, friend check and ban check of a
//   login over the pooled login store, with the expired-ban purge on every
//   login (Arg 1) or without it (Arg 0; the login path purges at most once
//   a minute).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench_fixture.h"
#include "persistence/accounts/registration.h"
#include "persistence/accounts/hot_connections.h"
#include "points/point_repository.h"
#include "registry/main_login_store.h"
#include "testkit/temp_dir.h"

namespace brellix {
namespace {

struct World {
  testing::TempDir dir;
  persistence::MainDatabase database = bench::open_bench_database(dir.path());
  registry::AccountId account{};
};

World& world() {
  static std::unique_ptr<World> made = [] {
    auto w = std::make_unique<World>();
    persistence::AccountRegistration request;
    request.username = "member";
    request.password = "secret1";
    request.level = 1;
    request.new_id[0] = 0x42;
    request.new_id[15] = 1;
    request.created_by = "bench";
    request.last_set_by = "bench";
    if (!persistence::register_account(w->database, request)) std::abort();
    w->account = request.new_id;
    return w;
  }();
  return *made;
}

void BM_SearchPointSteps(benchmark::State& state) {
  const auto& database = world().database;
  std::optional<persistence::AttachedPool> attached;
  if (state.range(0) != 0) attached.emplace(persistence::attach_connection_pool(database, 4));
  const points::PointRepository repository{database, nullptr};
  const auto& id = world().account;
  for (auto _ : state) {
    auto settings = points::read_points_settings(database);
    auto balance = points::read_point_balance(database, id);
    auto charged = points::apply_point_delta(repository, id, 0);
    if (!settings || !balance || !*balance || !charged) {
      state.SkipWithError("a point step failed");
      break;
    }
  }
}
BENCHMARK(BM_SearchPointSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LoginStoreSteps(benchmark::State& state) {
  const auto attached = persistence::attach_connection_pool(world().database, 4);
  registry::MainLoginStore store(attached.pool());
  const auto& id = world().account;
  const bool purge = state.range(0) != 0;
  for (auto _ : state) {
    auto account = store.find_registered_user_by_key("member");
    auto is_friend = store.is_friend_account(id);
    auto ban = store.find_matching_ban("member", "192.0.2.1", 2'000'000'000);
    if (!account || !*account || !is_friend || !ban) {
      state.SkipWithError("a login step failed");
      break;
    }
    if (purge && !store.delete_expired_bans(2'000'000'000)) {
      state.SkipWithError("the purge failed");
      break;
    }
  }
}
BENCHMARK(BM_LoginStoreSteps)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The look for a reissued password that every registered login makes, with
// none pending (nearly every login).
void BM_LoginReissueLookup(benchmark::State& state) {
  const auto attached = persistence::attach_connection_pool(world().database, 4);
  registry::MainLoginStore store(attached.pool());
  for (auto _ : state) {
    auto answer = store.complete_password_reissue(world().account, "memberpass1", 2'000'000'000);
    if (!answer || *answer != registry::ReissueAnswer::NonePending) {
      state.SkipWithError("the reissue lookup failed");
      break;
    }
  }
}
BENCHMARK(BM_LoginReissueLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brellix
