// Command handlers: the 615 ban list with 10,000 bans (items: entries per
// second), service messages through the interpreter (help and an unknown
// verb, with an executor that answers nothing; items: commands per second),
// and point transfers between 1,000 online accounts (items: transfers per
// second, each one immediate transaction plus two account lookups).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_fixture.h"
#include "features/command/command_runtime.h"
#include "features/moderation/ban_list.h"
#include "features/points/points.h"
#include "features/text_commands/service_interpreter.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/registration.h"
#include "points/point_repository.h"
#include "registry/login_auth.h"
#include "registry/secret_bytes.h"
#include "runtime/scheduler.h"
#include "support/text_codec.h"
#include "testkit/temp_dir.h"

namespace brellix {
namespace {

struct World : bench::LocalUsers {
  testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<const persistence::MainDatabase> database = bench::open_shared_bench_database(dir.path());
  features::CommandRuntime runtime;

  World() {
    auto auth = registry::LoginAuth::create({nullptr, &scheduler.blocking_pool(), 4, 4});
    runtime = delivered(runtime_builder().accounts(auth ? *auth : nullptr, database));
  }

  registry::SessionKey log_in(const std::string& nick, registry::UserLevel level,
                              std::optional<registry::AccountId> account = std::nullopt) {
    return LocalUsers::log_in(bench::login_record(nick, level, account),
                              {.queue_bytes = 1ULL << 40, .password = registry::make_secret("pw")});
  }
};

void BM_BanList615(benchmark::State& state) {
  World world;
  const auto bans = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < bans; ++i) {
    persistence::NewBan ban;
    ban.id = persistence::Blob(16, 0);
    ban.id[0] = static_cast<std::uint8_t>(i);
    ban.id[1] = static_cast<std::uint8_t>(i >> 8);
    ban.username = "user" + std::to_string(i);
    ban.banned_at = 1'700'000'000;
    ban.banned_at_utc = "2023-11-14T22:13:20Z";
    ban.reason = "spam and flooding";
    ban.admin = "op";
    (void)persistence::add_ban(*world.database, ban);
  }
  for (auto _ : state) {
    auto frames = world.scheduler.block_on(features::list_bans(world.runtime, std::nullopt, protocol::Encoding::Cp932, 1'700'000'000));
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bans));
}
BENCHMARK(BM_BanList615)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

struct SilentExecutor : session_command::CommandExecutor {
  runtime::Awaitable<session_command::CommandEnd> execute_session_command(session_command::SessionCommand) override {
    co_return session_command::CommandOutcome::Done;
  }
};

void BM_ServiceMessage(benchmark::State& state, std::string_view payload) {
  World world;
  auto key = world.log_in("alice", 1);
  SilentExecutor executor;
  features::ServiceInterpreterContext context{world.runtime, executor};
  auto bytes = protocol::SharedBytes::copy_of(payload);
  for (auto _ : state) {
    session_command::SessionCommand command;
    command.kind = session_command::SessionCommandKind::ClientMessage;
    command.session = key;
    command.message = protocol::Message{205, bytes};
    auto end = world.scheduler.block_on(
        features::interpret_service_message(context, std::move(command), session_command::ServiceName::OperServ));
    benchmark::DoNotOptimize(end);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ServiceMessage, help, "OperServ help")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ServiceMessage, unknown_verb, "OperServ frobnicate now")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PointTransfers(benchmark::State& state) {
  World world;
  constexpr std::size_t kAccounts = 1000;
  std::vector<registry::SessionSnapshot> senders;
  for (std::size_t i = 0; i < kAccounts; ++i) {
    persistence::AccountRegistration request;
    request.username = "acct" + std::to_string(i);
    request.level = 1;
    request.new_id[0] = 0x42;
    request.new_id[14] = static_cast<std::uint8_t>(i >> 8);
    request.new_id[15] = static_cast<std::uint8_t>(i);
    request.created_by = "bench";
    request.last_set_by = "bench";
    (void)persistence::register_account(*world.database, request);
    persistence::Blob id(request.new_id.begin(), request.new_id.end());
    (void)points::set_point_balance_if_changed(*world.database, id, 1'000'000'000);
    auto key = world.log_in(request.username, 1);
    auto snapshot = world.registry->snapshot_session(key);
    senders.push_back(**snapshot);
  }
  auto settings = points::read_points_settings(*world.database);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& sender = senders[i % kAccounts];
    std::string target = "acct" + std::to_string((i * 7 + 1) % kAccounts);
    auto reply = world.scheduler.block_on(
        features::transfer_points(world.runtime, sender, settings->settings, std::move(target), "1", std::nullopt));
    benchmark::DoNotOptimize(reply);
    ++i;
    // Keep the terminals' queues from growing without bound.
    if (i % kAccounts == 0) {
      world.drain();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointTransfers)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brellix
