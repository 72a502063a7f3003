// The public channel message: ordinary speech run through the executor's
// command to a channel of 1,000 members, with points off and with points on
// (one balance write per message), and the recognition of channel text
// commands over a mix of texts.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "channels/channel_join.h"
#include "channels/channel_registry.h"
#include "features/command/command_executor.h"
#include "features/command/command_runtime.h"
#include "features/text_commands/text_command.h"
#include "persistence/accounts/registration.h"
#include "persistence/connection_pool.h"
#include "points/point_repository.h"
#include "protocol/channel_talk.h"
#include "registry/login_auth.h"
#include "registry/main_login_store.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "runtime/oneshot.h"
#include "runtime/scheduler.h"
#include "testkit/command_services_stand_ins.h"
#include "runtime/watch.h"
#include "testkit/temp_dir.h"

namespace brellix {
namespace {

constexpr int kMembers = 1000;

struct SpeechWorld : bench::LocalUsers {
  testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<const persistence::MainDatabase> database = bench::open_shared_bench_database(dir.path());
  std::shared_ptr<registry::LoginAuth> login_auth;
  channels::ChannelContext channels = channels::new_channel_context(8192, settings::ProtocolLocale::En);
  std::shared_ptr<session_command::CommandExecutor> executor;

  // A member of #bench on 10.2.x.y.
  void join(const std::string& nick, int index, std::optional<std::uint8_t> account) {
    std::optional<registry::AccountId> id;
    if (account) {
      id = bench::account_id(*account, 15);
      (*id)[0] = 0x42;
    }
    const auto key = log_in(bench::login_record(nick, registry::kLevelUser, id), {.address = bench::indexed_address(2, index)});
    bench::join_bench_channel(channels, *registry, key, "#bench", 2 * kMembers);
  }
};

SpeechWorld& speech_world() {
  static std::unique_ptr<SpeechWorld> world = [] {
    auto made = std::make_unique<SpeechWorld>();
    auto pool = std::make_shared<persistence::MainConnectionPool>(*made->database, 2);
    auto store = std::make_shared<registry::MainLoginStore>(pool);
    auto auth = registry::LoginAuth::create({store, &made->scheduler.blocking_pool(), 2, 2});
    if (!auth) std::abort();
    made->login_auth = *auth;
    {
      auto flood = made->settings->chat_flood.write();
      if (!flood) std::abort();
      (*flood)->enabled = false;
    }
    persistence::AccountRegistration speaker;
    speaker.username = "speaker";
    speaker.level = 1;
    speaker.new_id[0] = 0x42;
    speaker.new_id[15] = 1;
    speaker.created_by = "bench";
    speaker.last_set_by = "bench";
    if (!persistence::register_account(*made->database, speaker)) std::abort();
    made->join("speaker", 0, 1);
    for (int i = 1; i < kMembers; ++i) made->join("member" + std::to_string(i), i, std::nullopt);

    auto builder = made->runtime_builder();
    builder.server_alias("srv").accounts(made->login_auth, made->database);
    auto runtime = made->delivered(builder);
    auto services =
        brellix::testing::stand_in_executor_services(runtime, made->scheduler.blocking_pool(), *made->database);
    services.channels = made->channels;
    made->executor = features::make_network_executor(std::move(runtime), std::move(services));
    return made;
  }();
  return *world;
}

void set_points(SpeechWorld& world, bool enabled) {
  auto stored = points::read_points_settings(*world.database);
  if (!stored) std::abort();
  auto settings = stored->settings;
  settings.enabled = enabled;
  settings.channel_message_credit = 1;
  if (!points::write_points_settings(*world.database, stored->revision, settings)) std::abort();
}

void BM_ChannelSpeechToThousandMembers(benchmark::State& state) {
  auto& world = speech_world();
  set_points(world, state.range(0) != 0);
  const auto speaker = world.terminals.front().key;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    session_command::SessionCommand command;
    command.kind = session_command::SessionCommandKind::ClientMessage;
    command.session = speaker;
    command.message = protocol::Message{402, protocol::SharedBytes::copy_of("#bench hello everybody")};
    command.parsed.emplace(protocol::parse_public_message(command.message).value());
    auto end = world.scheduler.block_on(world.executor->execute_session_command(std::move(command)));
    if (!end || end->outcome != session_command::CommandOutcome::Done) std::abort();
    state.PauseTiming();
    for (auto& member : world.terminals) {
      while (member.outbound.try_receive()) ++delivered;
    }
    state.ResumeTiming();
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["deliveries"] = static_cast<double>(delivered);
}
BENCHMARK(BM_ChannelSpeechToThousandMembers)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"points"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One iteration is 1,000,000 recognitions over a mix of commands, admin
// and server verbs, unknown words and speech.
void BM_TextCommandRecognition(benchmark::State& state) {
  const std::array<std::string_view, 16> texts = {
      ">ban bob",         ">me waves",          ">admin kill bob rude", ">server ping srv",
      ">topic new topic", ">msg bob hello",     "hello everybody",      ">kick bob",
      ">admin frob",      ">s links",           ">part",                ">frobnicate",
      "> motd",           ">level 2",           ">whois bob",           "just talking here",
  };
  std::uint64_t speech = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1'000'000; ++i) {
      const auto row = features::recognize_text_command(texts[static_cast<std::size_t>(i) % texts.size()], protocol::Encoding::Cp932, true);
      speech += row == features::TextCommand::Speech ? 1 : 0;
    }
    benchmark::DoNotOptimize(speech);
  }
  state.counters["recognitions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextCommandRecognition)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brellix
