// Command effects: runtime clones, a category notice and a wallop to 100,
// 1,000 and 10,000 operators (half CP932, half UTF-8), a hotlist notice with
// 10,000 online and 1,000 watchers, and the kill of a 3-terminal user among
// 10,000 online. Items are deliveries (or clones, or kills) per second.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "bench_fixture.h"
#include "features/command/category_notices.h"
#include "features/command/command_runtime.h"
#include "features/command/wallops.h"
#include "features/moderation/kill.h"
#include "features/command/hotlist_notices.h"
#include "registry/terminal_preferences.h"
#include "runtime/scheduler.h"

namespace brellix {
namespace {

struct World : bench::LocalUsers {
  features::CommandRuntime runtime = delivered(runtime_builder());

  registry::SessionKey log_in(const std::string& nick, registry::UserLevel level, protocol::Encoding encoding,
                              std::optional<std::uint8_t> account = std::nullopt) {
    auto login = bench::login_record(nick, level);
    login.identity.encoding = encoding;
    if (account) login.identity.account_id = bench::account_id(*account);
    return LocalUsers::log_in(std::move(login));
  }
};

void BM_RuntimeClone(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    auto clone = features::clone_command_runtime(world.runtime);
    benchmark::DoNotOptimize(clone);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RuntimeClone);

void BM_CategoryNotice(benchmark::State& state) {
  World world;
  const auto operators = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < operators; ++i) world.log_in("op" + std::to_string(i), 2, protocol::text_encoding(i % 2 == 1));
  for (auto _ : state) {
    features::send_level_wallop(world.runtime, "op1 set user7's user level to Moderator (2).", std::nullopt);
    state.PauseTiming();
    world.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * operators));
}
BENCHMARK(BM_CategoryNotice)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Wallop(benchmark::State& state) {
  World world;
  boost::asio::io_context io;
  const auto operators = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < operators; ++i) world.log_in("op" + std::to_string(i), 2, protocol::text_encoding(i % 2 == 1));
  auto sender = world.terminals.front().key;
  auto payload = protocol::SharedBytes::copy_of("maintenance at noon, please log off in time");
  for (auto _ : state) {
    auto replies = features::send_client_wallop(world.runtime, io.get_executor(), sender, payload, protocol::Encoding::Cp932);
    benchmark::DoNotOptimize(replies);
    state.PauseTiming();
    world.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * operators));
}
BENCHMARK(BM_Wallop)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_HotlistNotice(benchmark::State& state) {
  World world;
  for (std::size_t i = 0; i < 10000; ++i) {
    auto key = world.log_in("user" + std::to_string(i), 1, protocol::text_encoding(i % 2 == 1));
    if (i < 1000) (void)registry::add_hotlist_entry(*world.registry, key, "star", "Star", 0);
  }
  for (auto _ : state) {
    features::notify_hotlist_watchers(world.runtime, "Star", features::HotlistChange{true, 3, false, false});
    state.PauseTiming();
    world.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_HotlistNotice)->Unit(benchmark::kMicrosecond);

void BM_KillMultiLogin(benchmark::State& state) {
  World world;
  runtime::Scheduler scheduler(runtime::Scheduler::Options{1, {}});
  for (std::size_t i = 0; i < 9996; ++i) world.log_in("user" + std::to_string(i), 1, protocol::text_encoding(i % 2 == 1));
  for (int i = 0; i < 3; ++i) world.log_in("target", 1, protocol::text_encoding(i == 1), 7);
  world.log_in("mod", 2, protocol::Encoding::Cp932);
  auto actor = world.terminals.back().key;
  for (auto _ : state) {
    features::PrivilegedCommand command;
    command.runtime = world.runtime;
    command.actor = features::CommandActor::local(actor);
    command.actor_name = "mod";
    command.actor_level = 2;
    command.message = protocol::Message{610, protocol::SharedBytes::copy_of("target flooding")};
    auto outcome = scheduler.block_on(features::kill_user(std::move(command)));
    benchmark::DoNotOptimize(outcome);
    state.PauseTiming();
    world.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_KillMultiLogin)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brellix
