// Cost of relayed messages: naming the acting user of a relayed command
// (split, strict decode, one keyed lookup, byte-exact name, owning link and
// level) with 10,000 users of linked servers in the remote-user table
// (checks per second, all passing), and a relayed channel text through the
// whole job (below).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_fixture.h"
#include "channels/channel_join.h"
#include "channels/channel_registry.h"
#include "commands/channel_services.h"
#include "effects/command_runtime.h"
#include "links/relayed/relayed_handler.h"
#include "links/relayed/remote_actor.h"
#include "registry/session_registry.h"
#include "runtime/scheduler.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace brellix;

void BM_RemoteActorCheck(benchmark::State& state) {
  auto table = registry::RemoteUserTable::create();
  const int users = static_cast<int>(state.range(0));
  std::vector<protocol::Message> messages;
  for (int i = 0; i < users; ++i) {
    registry::RemoteUserRecord record;
    record.nick = "remote_user_" + std::to_string(i);
    record.level = 2;
    record.route_id = 7;
    record.link_generation = 11;
    (void)table->register_remote_user(record);
    if (i % 97 == 0) {
      messages.push_back(protocol::Message{610, protocol::SharedBytes::copy_of(record.nick + " target reason")});
    }
  }
  const links::LinkMessageOrigin origin{links::LinkOriginKind::Wrapped, 0, 7, 11};
  std::size_t next = 0;
  std::size_t passed = 0;
  for (auto _ : state) {
    auto actor = links::relayed::resolve_remote_actor(*table, origin, messages[next]);
    passed += actor.has_value() ? 1 : 0;
    benchmark::DoNotOptimize(actor);
    if (++next == messages.size()) next = 0;
  }
  if (passed != static_cast<std::size_t>(state.iterations())) state.SkipWithError("an actor check failed");
  state.counters["checks/s"] = benchmark::Counter(static_cast<double>(passed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RemoteActorCheck)->Arg(10000);

}  // namespace

// A relayed 402 through the whole job (origin gate, actor check, channel
// listed for the actor, fan-out) to a channel of 100 and 1,000 local
// members. Figures: jobs per second and deliveries per second; the members'
// queues are drained outside the timed part.
namespace {

struct RelayedWorld : bench::LocalUsers {
  explicit RelayedWorld(int members) {
    for (int i = 0; i < members; ++i) {
      const auto key = log_in(bench::login_record("member" + std::to_string(i)), {.address = bench::indexed_address(3, i)});
      bench::join_bench_channel(services->lists.channel, *registry, key, "#bench", static_cast<std::uint16_t>(2 * members));
    }
    registry::RemoteUserRecord speaker;
    speaker.nick = "far_speaker";
    speaker.route_id = 7;
    speaker.link_generation = 11;
    if (!remote->register_remote_user(speaker)) std::abort();
    if (!remote->set_remote_user_channels("far_speaker", {"#bench"})) std::abort();

    links::relayed::RelayedContext context;
    context.runtime = runtime_builder().server_alias("srv").build();
    services->remote_users = remote;
    context.channels = services;
    handler = links::relayed::make_link_message_handler(std::move(context));
  }
  std::uint64_t drain() {
    std::uint64_t count = 0;
    for (auto& terminal : terminals)
      while (terminal.outbound.try_receive()) ++count;
    return count;
  }
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<commands::ChannelServices> services = [] {
    auto made = std::make_shared<commands::ChannelServices>();
    made->lists.channel = channels::new_channel_context(8192, settings::ProtocolLocale::En);
    return made;
  }();
  std::shared_ptr<links::LinkMessageHandler> handler;
};

void BM_RelayedChannelText(benchmark::State& state) {
  RelayedWorld world(static_cast<int>(state.range(0)));
  const links::LinkMessageOrigin origin{links::LinkOriginKind::Direct, 0, 7, 11};
  const auto message = protocol::Message{402, protocol::SharedBytes::copy_of("far_speaker #bench hello linked world")};
  std::uint64_t jobs = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    auto outcome = world.scheduler.block_on(world.handler->handle_message(origin, message));
    if (!outcome || *outcome != links::LinkHandlerOutcome::Handled) {
      state.SkipWithError("the relayed text was not handled");
      break;
    }
    ++jobs;
    if (jobs % 16 == 0) {
      state.PauseTiming();
      delivered += world.drain();
      state.ResumeTiming();
    }
  }
  delivered += world.drain();
  state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(jobs), benchmark::Counter::kIsRate);
  state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayedChannelText)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
