// Command handlers, shares and kicks: directory batches (870) of 1,000
// tuples through the share runner and step into the session's spool (items:
// tuples per second), and the kick of a user with three terminals from a
// channel of 1,000 members (items: kicks per second; the re-join between
// kicks is not timed).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "channels/channel_attributes.h"
#include "channels/channel_blocking.h"
#include "channels/channel_join.h"
#include "channels/channel_operations.h"
#include "features/channels/channel_kick.h"
#include "features/command/command_runtime.h"
#include "features/sharing/share_step.h"
#include "runtime/scheduler.h"
#include "testkit/command_services_stand_ins.h"
#include "testkit/manual_clock.h"
#include "testkit/temp_dir.h"

namespace brellix {
namespace {

using namespace std::chrono_literals;

struct World : bench::LocalUsers {
  World() : LocalUsers(65535) {}

  brellix::testing::ManualClock clock;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  features::CommandRuntime runtime = delivered(runtime_builder().server_alias("alias").max_payload(65535));

  registry::SessionKey log_in(const std::string& nick, registry::UserLevel level,
                              std::optional<std::uint8_t> account = std::nullopt) {
    std::optional<registry::AccountId> id;
    if (account) {
      id = bench::account_id(*account, 15);
      (*id)[0] = 0x42;
    }
    return LocalUsers::log_in(bench::login_record(nick, level, id), {.queue_bytes = 1ULL << 40});
  }
};

runtime::Awaitable<std::size_t> read_reply(std::optional<session_command::ShareReply> reply) {
  std::size_t frames = 0;
  if (reply && reply->stream) {
    for (;;) {
      auto frame = co_await reply->stream->receive();
      if (!frame) break;
      ++frames;
    }
  }
  co_return frames;
}

void BM_ShareBatchOfThousandTuples(benchmark::State& state) {
  World world;
  const auto key = world.log_in("sharer", 1);
  auto [requests, writer] = runtime::make_unbounded_queue<shares::ShareWriterRequest>();
  auto share_runtime = std::make_shared<shares::ShareRuntime>(shares::ShareRuntime{
      requests, std::make_shared<shares::WriterStateCell>(), std::make_shared<shares::ShareRegistrations>(),
      std::make_shared<std::atomic<bool>>(false), 500, world.scheduler.executor(), &world.clock});
  auto handle = shares::register_share_session(share_runtime, features::share_identity_of_terminal(key), 10s, "sharer");
  if (!handle) std::abort();
  auto session = std::make_shared<features::StoreShareSession>(std::move(*handle));
  auto services = brellix::testing::stand_in_share_step_services(persistence::MainDatabase{});
  services.share_runtime = share_runtime;
  services.gate.clock = std::shared_ptr<runtime::Clock>(std::shared_ptr<void>(), &world.clock);

  std::string payload = "\"C:\\share\\\"";
  for (int i = 0; i < 1000; ++i) payload += " file" + std::to_string(i) + ".mp3 h 4000000 128 44100 240";
  const auto bytes = protocol::SharedBytes::copy_of(payload);
  std::int64_t tuples = 0;
  for (auto _ : state) {
    session_command::SessionCommand command;
    command.kind = session_command::SessionCommandKind::ClientMessage;
    command.session = key;
    command.message = protocol::Message{870, bytes};
    command.share_session = session;
    auto end = world.scheduler.block_on(features::run_share_event(world.runtime, services, std::move(command)));
    if (!end) std::abort();
    auto reply = session_command::answer_as<session_command::ShareReply>(std::move(*end));
    auto frames = world.scheduler.block_on(read_reply(std::move(reply)));
    benchmark::DoNotOptimize(frames);
    tuples += 1000;
    state.PauseTiming();
    {
      auto& spool = *session->handle().core()->spool();
      std::lock_guard lock(spool.mutex);
      if (spool.entries.size() != 1000) std::abort();
      spool.entries.clear();
    }
    state.ResumeTiming();
  }
  (void)session->handle().take_registration();
  state.SetItemsProcessed(tuples);
}
BENCHMARK(BM_ShareBatchOfThousandTuples)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KickThreeTerminalsFromThousandMembers(benchmark::State& state) {
  World world;
  testing::TempDir dir;
  auto database = bench::open_bench_database(dir.path());
  auto lists = channels::start_channel_context(database, false, 65535, settings::ProtocolLocale::En);
  if (!lists) std::abort();

  auto join = [&](const registry::SessionKey& key) {
    auto snapshot = world.registry->snapshot_session(key);
    if (!snapshot || !*snapshot) std::abort();
    channels::ChannelMember member;
    member.level = (*snapshot)->identity().level;
    member.nickname = (*snapshot)->identity().nick;
    member.egress = std::make_shared<const channels::MemberEgress>(
        channels::MemberEgress{(*snapshot)->egress, (*snapshot)->close_signal()});
    member.session_key = key;
    auto state_loaded = world.scheduler.block_on(channels::load_channel_state_blocking(world.scheduler.blocking_pool(), *lists));
    if (!state_loaded || !*state_loaded) std::abort();
    auto joined = channels::join_or_create_channel_checked(lists->channel, *lists->policy.live,
                                                           (*state_loaded)->snapshot, (*state_loaded)->policy, "lobby",
                                                           member, false, "alias", false);
    if (!joined) {
      std::fprintf(stderr, "join refused: %s\n", std::string(channels::describe(joined.error())).c_str());
      std::abort();
    }
  };
  const auto mod = world.log_in("mod", registry::kLevelModerator);
  (void)channels::register_channel_session(lists->channel, mod);
  join(mod);
  if (!channels::set_channel_member_limit(lists->channel, "lobby", 2000)) std::abort();
  for (int i = 0; i < 996; ++i) {
    const auto key = world.log_in("member" + std::to_string(i), 1);
    (void)channels::register_channel_session(lists->channel, key);
    join(key);
  }
  std::vector<registry::SessionKey> target;
  for (int i = 0; i < 3; ++i) {
    target.push_back(world.log_in("target", 1, 9));
    (void)channels::register_channel_session(lists->channel, target.back());
    join(target.back());
  }
  world.drain();
  features::KickServices services{*lists, &world.scheduler.blocking_pool()};
  for (auto _ : state) {
    features::KickRequest request;
    request.actor = mod;
    request.actor_level = registry::kLevelModerator;
    request.actor_nick = "mod";
    request.channel = "lobby";
    request.target = "target";
    auto outcome = world.scheduler.block_on(features::kick_channel_member(world.runtime, services, std::move(request)));
    if (!outcome || !*outcome || !(*outcome)->relay) std::abort();
    (*outcome)->deliveries.flush();
    state.PauseTiming();
    world.drain();
    for (const auto& key : target) join(key);
    world.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KickThreeTerminalsFromThousandMembers)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brellix
