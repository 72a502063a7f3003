// The command executor: 100,000 trivial commands run under 1 and 4 handler
// slots by eight concurrent callers (commands per second and the 99th
// percentile of one command's time, slot wait included), and the global
// user list of 10,000 local and 10,000 linked-server users.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_fixture.h"
#include "features/command/command_executor.h"
#include "features/command/command_runtime.h"
#include "persistence/connection_pool.h"
#include "protocol/global_user_list.h"
#include "registry/login_auth.h"
#include "registry/main_login_store.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "runtime/oneshot.h"
#include "runtime/scheduler.h"
#include "testkit/command_services_stand_ins.h"
#include "runtime/semaphore.h"
#include "runtime/watch.h"
#include "testkit/temp_dir.h"

namespace brellix {
namespace {

constexpr int kUsers = 10'000;

struct CommandWorld : bench::LocalUsers {
  testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<const persistence::MainDatabase> database = bench::open_shared_bench_database(dir.path());
  std::shared_ptr<registry::LoginAuth> login_auth;
  std::shared_ptr<session_command::CommandExecutor> executor;

  void log_in(const std::string& nick, registry::UserLevel level, int index) {
    auto login = bench::login_record(nick, level);
    login.identity.client_info = "bench 1.0";
    LocalUsers::log_in(std::move(login), {.address = bench::indexed_address(0, index)});
  }
};

// The asker (a Moderator), 10,000 local users and 10,000 users of one
// linked server.
CommandWorld& command_world() {
  static std::unique_ptr<CommandWorld> world = [] {
    auto made = std::make_unique<CommandWorld>();
    auto pool = std::make_shared<persistence::MainConnectionPool>(*made->database, 2);
    auto store = std::make_shared<registry::MainLoginStore>(pool);
    auto auth = registry::LoginAuth::create({store, &made->scheduler.blocking_pool(), 2, 2});
    if (!auth) std::abort();
    made->login_auth = *auth;
    made->log_in("asker", registry::kLevelModerator, 0);
    for (int i = 1; i <= kUsers; ++i) made->log_in("local" + std::to_string(i), registry::kLevelUser, i);
    if (!made->remote->set_link_owner(7, registry::LinkOwner{"far.example", "far", 1, 1})) std::abort();
    for (int i = 0; i < kUsers; ++i) {
      registry::RemoteUserRecord remote;
      remote.nick = "remote" + std::to_string(i);
      remote.link_generation = 1;
      remote.route_id = 7;
      remote.level = registry::kLevelUser;
      remote.login_value = 0x0100000Au + static_cast<std::uint32_t>(i);
      remote.client_info = "bench 1.0";
      if (!made->remote->register_remote_user(std::move(remote))) std::abort();
    }
    auto builder = made->runtime_builder();
    builder.server_alias("srv").accounts(made->login_auth, made->database);
    auto runtime = made->delivered(builder);
    auto services =
        brellix::testing::stand_in_executor_services(runtime, made->scheduler.blocking_pool(), *made->database);
    made->executor = features::make_network_executor(std::move(runtime), std::move(services));
    return made;
  }();
  return *world;
}

// The trivial command: "Invalid arguments" answered from the prepared frame.
// kept alive by: the benchmark, which owns the executor and awaits every command
runtime::Awaitable<session_command::CommandEnd> run_trivial(session_command::CommandExecutor& executor,
                                                            registry::SessionKey key) {
  session_command::SessionCommand command;
  command.kind = session_command::SessionCommandKind::RefusedPayload;
  command.message.message_type = 205;
  command.session = key;
  auto run = executor.execute_session_command(std::move(command));
  co_return co_await std::move(run);
}

void BM_TrivialCommandsFromEightCallers(benchmark::State& state) {
  auto& world = command_world();
  constexpr int kCommands = 100'000;
  constexpr int kCallers = 8;
  std::vector<double> micros(kCommands);
  double p99 = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        const auto key = world.terminals[static_cast<std::size_t>(c + 1)].key;
        for (int i = next.fetch_add(1); i < kCommands; i = next.fetch_add(1)) {
          const auto start = std::chrono::steady_clock::now();
          auto outcome = world.scheduler.block_on(run_trivial(*world.executor, key));
          if (!outcome || outcome->outcome != session_command::CommandOutcome::Done) std::abort();
          micros[static_cast<std::size_t>(i)] =
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
      });
    }
    for (auto& caller : callers) caller.join();
    state.PauseTiming();
    std::nth_element(micros.begin(), micros.begin() + kCommands * 99 / 100, micros.end());
    p99 = micros[kCommands * 99 / 100];
    for (std::size_t c = 1; c <= kCallers; ++c) {
      while (world.terminals[c].outbound.try_receive()) {
      }
    }
    state.ResumeTiming();
  }
  state.counters["commands/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCommands, benchmark::Counter::kIsRate);
  state.counters["p99_us"] = p99;
}
BENCHMARK(BM_TrivialCommandsFromEightCallers)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One iteration is the whole unfiltered list as a protocol message: every
// row and the end marker.
void BM_GlobalUserListOfTwentyThousand(benchmark::State& state) {
  auto& world = command_world();
  const auto asker = world.terminals.front().key;
  std::size_t rows = 0;
  for (auto _ : state) {
    session_command::SessionCommand command;
    command.kind = session_command::SessionCommandKind::ClientMessage;
    command.session = asker;
    command.message = protocol::Message{831, protocol::SharedBytes::copy_of("")};
    auto parsed = protocol::parse_global_user_list(command.message, protocol::Encoding::Cp932);
    if (!parsed) std::abort();
    command.parsed = std::move(*parsed);
    auto end = world.scheduler.block_on(world.executor->execute_session_command(std::move(command)));
    if (!end || end->outcome != session_command::CommandOutcome::Done) std::abort();
    auto frames = session_command::answer_as<session_command::FrameList>(std::move(*end));
    if (!frames) std::abort();
    rows = frames->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_GlobalUserListOfTwentyThousand)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brellix
