// Command handlers, messages and MOTD: private messages to a user with three
// terminals among 10,000 online (items: messages per second), and the MOTD
// reply without and with a statistics variable (items: replies per second;
// the share-store stand-in counts its queries, which must stay at zero for
// the plain text).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_fixture.h"
#include "features/command/command_runtime.h"
#include "features/messaging/private_messages.h"
#include "features/server_admin/motd_commands.h"
#include "features/server_admin/statistics_sources.h"
#include "runtime/scheduler.h"

namespace brellix {
namespace {

struct World : bench::LocalUsers {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  features::CommandRuntime runtime = delivered(runtime_builder().server_alias("alias"));

  registry::SessionKey log_in(const std::string& nick, std::optional<std::uint8_t> account = std::nullopt) {
    std::optional<registry::AccountId> id;
    if (account) {
      id = bench::account_id(*account, 15);
      (*id)[0] = 0x42;
    }
    return LocalUsers::log_in(bench::login_record(nick, registry::kLevelUser, id), {.queue_bytes = 1ULL << 40});
  }
};

void BM_PrivateMessageToThreeTerminals(benchmark::State& state) {
  World world;
  for (int i = 0; i < 10'000; ++i) world.log_in("user" + std::to_string(i));
  const auto sender = world.log_in("sender");
  for (int i = 0; i < 3; ++i) world.log_in("target", 7);
  const auto message =
      protocol::parse_private_message({205, protocol::SharedBytes::copy_of("target hello there, how is the weather today?")})
          .value();
  std::int64_t sent = 0;
  for (auto _ : state) {
    // A local target ends in the first pass, in the caller's task, as the command runs it.
    auto result = features::start_private_message(
        world.runtime, {sender, message, protocol::Encoding::Cp932, std::nullopt}, nullptr);
    if (!std::holds_alternative<features::MessageReplies>(result)) state.SkipWithError("the message waited");
    benchmark::DoNotOptimize(result);
    if (++sent % 1024 == 0) world.drain();
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_PrivateMessageToThreeTerminals)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MotdReply(benchmark::State& state, std::string motd) {
  World world;
  const auto key = world.log_in("alice");
  settings::OpenNapSessionSettings session;
  session.revision = 1;
  session.motd = std::move(motd);
  world.settings->offer_session_settings(std::move(session));
  auto snapshot = world.registry->snapshot_session(key);
  // No share store: the local totals read as nothing; the linked totals,
  // read with every gathering, count the gatherings.
  auto share_queries = std::make_shared<std::int64_t>(0);
  features::StatisticsSourceParts parts;
  parts.linked_totals = [share_queries] {
    ++*share_queries;
    return std::optional<features::LinkedShareTotals>(features::LinkedShareTotals{0, 1'000'000, 0, 0});
  };
  parts.max_users = [] { return std::optional<std::uint64_t>(1000); };
  features::ServerStatisticsSources sources(std::move(parts));
  for (auto _ : state) {
    auto frames =
        world.scheduler.block_on(features::build_motd_reply(world.runtime, **snapshot, "user=alice", &sources));
    benchmark::DoNotOptimize(frames);
  }
  state.counters["share_queries"] = static_cast<double>(*share_queries);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_MotdReply, plain, std::string("Welcome $user$ to $server$\nBe nice\n;comment"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MotdReply, statistics, std::string("Welcome $user$\n$users$ users share $files_ex$ files"))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace brellix
