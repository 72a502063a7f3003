// Command effects: runtime clones, a category notice and a wallop to 100,
// 1,000 and 10,000 operators (half CP932, half UTF-8), a hotlist notice with
// 10,000 online and 1,000 watchers, and the kill of a 3-terminal user among
// 10,000 online. Items are deliveries (or clones, or kills) per second.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "effects/category_notices.h"
#include "effects/command_runtime.h"
#include "effects/hotlist_notices.h"
#include "effects/kill.h"
#include "effects/wallops.h"
#include "registry/terminal_preferences.h"
#include "registry/user_egress.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"
#include "settings/store/settings_control.h"

namespace {

using namespace brellix;

struct Terminal {
  registry::SessionKey key;
  std::unique_ptr<registry::OutboundReceiver> outbound;
  std::unique_ptr<runtime::WatchReceiver<bool>> close;
};

struct World {
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create();
  std::shared_ptr<registry::RemoteUserTable> remote = registry::RemoteUserTable::create();
  std::shared_ptr<registry::UserEgress> egress = registry::UserEgress::create(registry, remote, 8192);
  std::shared_ptr<settings::OpenNapSettingsControl> settings =
      std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
  effects::CommandRuntime runtime;
  std::vector<Terminal> terminals;

  World() {
    runtime = effects::CommandRuntimeBuilder()
                  .server_name("srv")
                  .registry(registry, egress)
                  .settings(settings)
                  .locale(settings::ProtocolLocale::En)
                  .build();
  }

  registry::SessionKey log_in(const std::string& nick, registry::UserLevel level, bool raw,
                              std::optional<std::uint8_t> account = std::nullopt) {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = level;
    login.identity.raw_text = raw;
    if (account) {
      registry::AccountId id{};
      id[0] = *account;
      login.identity.account_id = id;
    }
    auto key = registry->reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
    auto [egress_handle, outbound] = registry::make_terminal_egress(1u << 24);
    auto [close, close_watch] = runtime::make_watch(false);
    registry::AdmissionOptions options{close, nullptr, registry::PeerAddress::v4(192, 0, 2, 1), std::nullopt, 0, 0,
                                       std::nullopt, 0, std::nullopt};
    (void)registry->commit_session(*key, std::move(login), std::move(egress_handle), std::move(options));
    terminals.push_back({*key, std::make_unique<registry::OutboundReceiver>(std::move(outbound)),
                         std::make_unique<runtime::WatchReceiver<bool>>(std::move(close_watch))});
    return *key;
  }

  void drain() {
    for (auto& terminal : terminals) {
      while (terminal.outbound->try_receive()) {
      }
    }
  }
};

void BM_RuntimeClone(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    auto clone = effects::clone_command_runtime(world.runtime);
    benchmark::DoNotOptimize(clone);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RuntimeClone);

void BM_CategoryNotice(benchmark::State& state) {
  World world;
  const auto operators = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < operators; ++i) world.log_in("op" + std::to_string(i), 2, i % 2 == 1);
  for (auto _ : state) {
    effects::send_level_wallop(world.runtime, "op1 set user7's user level to Moderator (2).", std::nullopt);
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
  for (std::size_t i = 0; i < operators; ++i) world.log_in("op" + std::to_string(i), 2, i % 2 == 1);
  auto sender = world.terminals.front().key;
  auto payload = protocol::SharedBytes::copy_of("maintenance at noon, please log off in time");
  for (auto _ : state) {
    auto replies = effects::send_client_wallop(world.runtime, io.get_executor(), sender, payload, false);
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
    auto key = world.log_in("user" + std::to_string(i), 1, i % 2 == 1);
    if (i < 1000) (void)registry::add_hotlist_entry(*world.registry, key, "star", "Star", 0);
  }
  for (auto _ : state) {
    effects::notify_hotlist_watchers(world.runtime, "Star", effects::HotlistChange{true, 3, false, false});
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
  for (std::size_t i = 0; i < 9996; ++i) world.log_in("user" + std::to_string(i), 1, i % 2 == 1);
  for (int i = 0; i < 3; ++i) world.log_in("target", 1, i == 1, 7);
  world.log_in("mod", 2, false);
  auto actor = world.terminals.back().key;
  for (auto _ : state) {
    effects::PrivilegedCommand command;
    command.runtime = world.runtime;
    command.actor = effects::CommandActor::local(actor);
    command.actor_name = "mod";
    command.actor_level = 2;
    command.message = protocol::Message{610, protocol::SharedBytes::copy_of("target flooding")};
    auto outcome = scheduler.block_on(effects::kill_user(std::move(command)));
    benchmark::DoNotOptimize(outcome);
    state.PauseTiming();
    world.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_KillMultiLogin)->Unit(benchmark::kMicrosecond);

}  // namespace
