// Cost of relayed messages: naming the acting user of a relayed command
// (split, strict decode, one keyed lookup, byte-exact name, owning link and
// level) with 10,000 users of linked servers in the remote-user table
// (checks per second, all passing); a relayed channel text, a relayed
// private message and account statements (8020) through the whole job
// (below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "channels/channel_join.h"
#include "channels/channel_registry.h"
#include "features/channels/channel_services.h"
#include "features/command/command_runtime.h"
#include "features/search/linked_share_service.h"
#include "links/link_runtime.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/connection_pool.h"
#include "registry/login_auth.h"
#include "registry/main_login_store.h"
#include "server/links/link_table_fixture.h"
#include "testkit/command_services_stand_ins.h"
#include "testkit/temp_dir.h"
#include "links/relayed/relayed_handler.h"
#include "features/command/linked_actor.h"
#include "links/link_side.h"
#include "registry/session_registry.h"
#include "runtime/scheduler.h"
#include "testkit/plain_guild_port.h"

namespace brellix {
namespace {

// The benchmarks' relayed messages touch no store: the stand-ins' legacy
// variables and block list are handed a database that is never opened.
persistence::MainDatabase unopened_database() { return persistence::MainDatabase{"unopened.sqlite"}; }

}  // namespace

namespace {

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
    auto actor = features::resolve_remote_actor(*table, origin, messages[next]);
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
    auto runtime = delivered(runtime_builder().server_alias("srv"));
    channels::ChannelListContext lists;
    lists.channel = channels::new_channel_context(8192, settings::ProtocolLocale::En);
    auto made = brellix::testing::stand_in_channel_services(runtime, scheduler.blocking_pool(), std::move(lists));
    made.remote_users = remote;
    services = std::make_shared<features::ChannelServices>(std::move(made));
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

    auto context = brellix::testing::stand_in_relayed_context(std::move(runtime), scheduler.clock(),
                                                              scheduler.executor(), scheduler.blocking_pool(),
                                                              unopened_database());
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
  std::shared_ptr<features::ChannelServices> services;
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
// One member shows what the job costs beside its fan-out.
BENCHMARK(BM_RelayedChannelText)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

// A relayed 205 from a user of the delivering link to one user among
// 10,000 online: sender check, target lookup and one delivery through the
// linked queries. Figures: jobs per second and the 99th percentile of one
// job's time.
void BM_RelayedPrivateMessage(benchmark::State& state) {
  bench::LocalUsers users;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  for (int i = 0; i < 10'000; ++i) {
    users.log_in(bench::login_record("user" + std::to_string(i)), {.address = bench::indexed_address(4, i)});
  }
  registry::RemoteUserRecord sender;
  sender.nick = "far_user";
  sender.route_id = 7;
  sender.link_generation = 11;
  if (!users.remote->register_remote_user(sender)) std::abort();
  features::LinkedServing serving{.context = {.guild = brellix::testing::plain_guild_port()}};
  serving.context.registry = users.registry;
  serving.context.egress = users.egress;
  serving.context.pool = &scheduler.blocking_pool();
  serving.context.locale = settings::ProtocolLocale::En;
  auto queries =
      std::make_shared<features::LinkedShareQueryService>(std::move(serving), scheduler.clock(), scheduler.executor());
  auto context = brellix::testing::stand_in_relayed_context(users.delivered(users.runtime_builder()),
                                                            scheduler.clock(), scheduler.executor(),
                                                            scheduler.blocking_pool(), unopened_database());
  context.linked_queries = queries;
  auto handler = links::relayed::make_link_message_handler(std::move(context));

  const links::LinkMessageOrigin origin{links::LinkOriginKind::Direct, 0, 7, 11};
  const auto message = protocol::Message{205, protocol::SharedBytes::copy_of("far_user user5000 \"hello over there\"")};
  auto& target = users.terminals[5000].outbound;
  std::vector<double> micros;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto outcome = scheduler.block_on(handler->handle_message(origin, message));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    if (!outcome || *outcome != links::LinkHandlerOutcome::NotPassedOn) {
      state.SkipWithError("the relayed message was not handled");
      break;
    }
    while (target.try_receive()) ++delivered;
  }
  queries->stop();
  if (delivered == 0) state.SkipWithError("nothing reached the target");
  std::sort(micros.begin(), micros.end());
  state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = micros.empty() ? 0 : micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_RelayedPrivateMessage)->UseRealTime();

// Account statements (8020) of a link: 1,000 accounts new here, then the
// same 1,000 again with a newer stamp and another password (stored, and
// flooded on to the link). The accounts are written through the login
// store's gate to a temporary main.sqlite. Figures: statements per second
// of each round.
void BM_RelayedAccountStatements(benchmark::State& state) {
  constexpr int kAccounts = 1'000;
  auto statement = [](int i, std::string_view password, int stamp) {
    return "acct" + std::to_string(i) + " " + persistence::slavanap_encode_password(password) + " 1 3 4 0 " +
           std::to_string(stamp) + " 0";
  };
  double first = 0;
  double second = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::LocalUsers users;
    brellix::testing::TempDir dir;
    runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
    auto database = bench::open_shared_bench_database(dir.path());
    auto pool = std::make_shared<persistence::MainConnectionPool>(*database, 2);
    auto auth = registry::LoginAuth::create({.store = std::make_shared<registry::MainLoginStore>(pool),
                                             .pool = &scheduler.blocking_pool(),
                                             .processors = 2,
                                             .store_gate_permits = 2,
                                             .database = database});
    if (!auth) std::abort();
    auto links = std::make_shared<links::LinkRuntime>(1, std::make_shared<links::LinkTableCell>(scheduler.clock(), 2048));
    links->local_identity = links::LinkIdentity{};
    std::optional<links::LinkOutboundReceiver> peer;
    {
      auto table = links->table->blocking_lock();
      peer.emplace(links::testing_support::add_synchronized_link(*table, "peer", 7, 11));
    }
    auto context = brellix::testing::stand_in_relayed_context(
        users.delivered(users.runtime_builder().accounts(*auth, database)), scheduler.clock(), scheduler.executor(),
        scheduler.blocking_pool(), *database);
    context.links = std::make_shared<links::LinkSide>(links::LinkSideParts{.runtime = links});
    settings::LinkSettings accepting;
    accepting.accept_remote_users = true;
    context.link_settings = std::make_shared<const runtime::WatchSender<settings::LinkSettings>>(
        runtime::make_watch(accepting).first);
    auto handler = links::relayed::make_link_message_handler(std::move(context));
    const links::LinkMessageOrigin origin{links::LinkOriginKind::Direct, 0, 7, 11};
    std::vector<protocol::Message> fresh;
    std::vector<protocol::Message> newer;
    for (int i = 0; i < kAccounts; ++i) {
      fresh.push_back(protocol::Message{8020, protocol::SharedBytes::copy_of(statement(i, "firstpw", 50))});
      newer.push_back(protocol::Message{8020, protocol::SharedBytes::copy_of(statement(i, "secondpw", 100))});
    }
    auto run_all = [&](const std::vector<protocol::Message>& messages) {
      const auto started = std::chrono::steady_clock::now();
      for (const auto& message : messages) {
        auto outcome = scheduler.block_on(handler->handle_message(origin, message));
        if (!outcome || *outcome != links::LinkHandlerOutcome::NotPassedOn) {
          std::fprintf(stderr, "8020 answered %d\n", outcome ? static_cast<int>(*outcome) : -1);
          return -1.0;
        }
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    state.ResumeTiming();
    const double fresh_seconds = run_all(fresh);
    const double newer_seconds = run_all(newer);
    state.PauseTiming();
    std::uint64_t flooded = 0;
    while (peer->try_receive()) ++flooded;
    if (fresh_seconds < 0 || newer_seconds < 0 || flooded < kAccounts) {
      state.SkipWithError("an account statement was not applied");
      break;
    }
    first += fresh_seconds;
    second += newer_seconds;
    state.ResumeTiming();
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["new/s"] = first > 0 ? kAccounts * rounds / first : 0;
  state.counters["newer/s"] = second > 0 ? kAccounts * rounds / second : 0;
}
BENCHMARK(BM_RelayedAccountStatements)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace brellix
