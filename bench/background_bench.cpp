// Background tasks: an announcement pass over 10,000 recipients (first: all
// claimed; steady: none), the statistics push to 10,000 clients, a
// confinement sweep over 10,000 sessions and 5 rules with nobody to join,
// a minimum-share pass over 10,000 candidates acting on 1,000, the report
// text for 1,000 servers and the meta-port reply. Items are recipients,
// sessions, candidates, servers or replies per second.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_fixture.h"
#include "auxiliary_ports/listeners.h"
#include "auxiliary_ports/report_text.h"
#include "background/jobs.h"
#include "features/server_admin/statistics_sources.h"
#include "observability/activity.h"
#include "channels/channel_operations.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"
#include "testkit/manual_clock.h"

namespace brellix {
namespace {

struct World : bench::LocalUsers {
  testing::TempDir dir;
  std::shared_ptr<const persistence::MainDatabase> database = bench::open_shared_bench_database(dir.path(), "srv");
  std::shared_ptr<settings::OpenNapSettings> snapshot = std::make_shared<settings::OpenNapSettings>();
  brellix::testing::ManualClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  runtime::Scheduler scheduler;

  background::JobContext context() {
    features::StatisticsSourceParts statistics;
    statistics.pool = &scheduler.blocking_pool();
    return background::JobContext{
        .clock = clock,
        .pool = scheduler.blocking_pool(),
        .runtime = delivered(runtime_builder().accounts(nullptr, database)),
        .remote_users = remote,
        .statistics = std::make_shared<features::ServerStatisticsSources>(std::move(statistics)),
        .activity = std::make_shared<observability::ActivityCounters>(),
        .settings = [s = snapshot] { return s; },
        .share_tracking = std::make_shared<features::ShareTrackingTables>(),
    };
  }

  void log_in_many(std::size_t count, registry::UserLevel level = registry::kLevelUser) {
    for (std::size_t i = 0; i < count; ++i) log_in("user" + std::to_string(i), level);
  }
  void exec(const std::string& sql) {
    auto connection = persistence::open_main_database(*database);
    (void)connection->execute_batch(sql);
  }
};

void BM_AnnouncementPass(benchmark::State& state) {
  World world;
  world.log_in_many(10'000);
  world.exec("UPDATE app_settings SET json_value = json_set(json_value, '$.announcementEnabled', json('true'), "
             "'$.announcementBody', 'news', '$.announcementRevision', 1) WHERE section = 'open_nap_runtime'");
  world.snapshot->announcement_enabled = true;
  world.snapshot->announcement_body = "news";
  world.snapshot->announcement_max_deliveries = 1;
  const bool first = state.range(0) == 0;
  std::size_t claimed = 0;
  if (!first) (void)world.scheduler.block_on(background::run_announcement_pass(world.context()));
  world.drain();
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      world.exec("DELETE FROM announcement_delivery");
      state.ResumeTiming();
    }
    auto pass = world.scheduler.block_on(background::run_announcement_pass(world.context()));
    claimed = pass ? pass->size() : 0;
    state.PauseTiming();
    world.drain();
    state.ResumeTiming();
  }
  state.counters["claimed"] = static_cast<double>(claimed);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10'000));
}
BENCHMARK(BM_AnnouncementPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StatsPush(benchmark::State& state) {
  World world;
  world.log_in_many(10'000);
  for (auto _ : state) {
    auto pushed = world.scheduler.block_on(background::run_stats_push(world.context()));
    benchmark::DoNotOptimize(pushed);
    state.PauseTiming();
    world.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10'000));
}
BENCHMARK(BM_StatsPush)->Unit(benchmark::kMillisecond);

void BM_ConfinementSweep(benchmark::State& state) {
  World world;
  world.log_in_many(10'000);
  // Five channels every session is in already: nobody to join.
  channels::ChannelListContext lists;
  {
    auto locked = lists.channel.registry->lock();
    for (int i = 0; i < 5; ++i) {
      channels::ChannelEntry entry;
      entry.name = "#room" + std::to_string(i);
      for (const auto& terminal : world.terminals) {
        channels::ChannelMember member;
        member.session_key = terminal.key;
        entry.members.push_back(std::move(member));
      }
      (**locked).channels.emplace("#room" + std::to_string(i), std::move(entry));
    }
  }
  {
    auto cell = world.settings->forced_entry.write();
    (*cell)->enabled = true;
    for (int i = 0; i < 5; ++i) (*cell)->rules.push_back({"#room" + std::to_string(i), {settings::ForceEnterLevel::User}});
  }
  auto context = world.context();
  context.channel_entry.channels = lists;
  context.channel_entry.pool = &world.scheduler.blocking_pool();
  auto pending = std::make_shared<background::ConfinementPending>();
  for (auto _ : state) {
    auto done = world.scheduler.block_on(background::run_force_enter_sweep_pass(context, pending));
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10'000));
}
BENCHMARK(BM_ConfinementSweep)->Unit(benchmark::kMillisecond);

void BM_MinSharePass(benchmark::State& state) {
  World world;
  world.log_in_many(10'000);
  world.snapshot->min_share_leech_files = 10;
  world.snapshot->min_share_grace_secs = 60;
  auto context = world.context();
  context.user_share_totals = [](std::string_view key) -> std::optional<shares::ShareTotals> {
    // One user in ten shares too little.
    const bool short_of_files = key.size() > 4 && key.back() == '7';
    return shares::ShareTotals{short_of_files ? 1u : 100u, 1u << 30};
  };
  context.share_tracking = std::make_shared<features::ShareTrackingTables>();
  std::uint64_t acted = 0;
  for (auto _ : state) {
    auto removed = world.scheduler.block_on(background::run_min_share_pass(context));
    acted = removed.value_or(0);
    state.PauseTiming();
    world.drain();
    state.ResumeTiming();
  }
  state.counters["acted"] = static_cast<double>(acted);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10'000));
}
BENCHMARK(BM_MinSharePass)->Unit(benchmark::kMillisecond);

void BM_ReportText(benchmark::State& state) {
  std::vector<auxiliary_ports::ReportRecord> records;
  for (int i = 0; i < 1000; ++i) {
    records.push_back({"server" + std::to_string(i) + ".example", "Brellix Server 1.1.6", 120, 500, 40'000,
                       static_cast<std::uint64_t>(i) << 32, 8888, i % 7 == 0});
  }
  for (auto _ : state) {
    auto text = auxiliary_ports::render_extended_report(records, true);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_ReportText)->Unit(benchmark::kMicrosecond);

void BM_MetaReply(benchmark::State& state) {
  runtime::Scheduler scheduler;
  auxiliary_ports::MetaListenerInputs inputs;
  inputs.advertised_host = "own.example";
  inputs.advertised_port = 8888;
  inputs.services.candidates = []() -> runtime::Awaitable<std::vector<auxiliary_ports::RedirectCandidate>> {
    std::vector<auxiliary_ports::RedirectCandidate> list(20);
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i].host = "peer" + std::to_string(i);
      list[i].capacity = 100 + static_cast<std::int64_t>(i);
    }
    co_return list;
  };
  inputs.services.own_load = [] { return std::pair<std::int64_t, std::int64_t>{10, 100}; };
  inputs.services.resolve = [](std::string) -> runtime::Awaitable<std::vector<settings::IpAddress>> {
    co_return std::vector<settings::IpAddress>{settings::IpAddress::v4(192, 0, 2, 9)};
  };
  for (auto _ : state) {
    auto reply = scheduler.block_on(auxiliary_ports::build_meta_reply(inputs));
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MetaReply)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brellix
