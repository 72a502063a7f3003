// Cost of relayed messages: naming the acting user of a relayed command
// (split, strict decode, one keyed lookup, byte-exact name, owning link and
// level) with 10,000 users of linked servers in the remote-user table
// (checks per second, all passing), and a relayed channel text through the
// whole job (below).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "channels/channel_join.h"
#include "channels/channel_registry.h"
#include "commands/channel_services.h"
#include "effects/command_runtime.h"
#include "links/relayed/relayed_handler.h"
#include "links/relayed/remote_actor.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"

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

struct RelayedWorld {
  explicit RelayedWorld(int members) {
    const channels::ChannelRuntimePolicy policy{1, true, 10, 100, 8192, true, 1000};
    for (int i = 0; i < members; ++i) {
      const std::string nick = "member" + std::to_string(i);
      registry::LoginRecord login;
      login.identity.nick = nick;
      login.identity.level = registry::kLevelUser;
      auto key = registry->reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
      if (!key) std::abort();
      auto [egress, outbound] = registry::make_terminal_egress(1ULL << 28);
      auto [close, close_requests] = runtime::make_watch(false);
      registry::AdmissionOptions options{close, nullptr,
                                         registry::PeerAddress::v4(10, 3, static_cast<std::uint8_t>(i / 250),
                                                                   static_cast<std::uint8_t>(i % 250 + 1)),
                                         std::nullopt, 0, 0, std::nullopt, 0, std::nullopt};
      if (!registry->commit_session(*key, std::move(login), egress, std::move(options))) std::abort();
      auto snapshot = registry->snapshot_session(*key);
      if (!snapshot || !*snapshot) std::abort();
      channels::ChannelMember member;
      member.level = registry::kLevelUser;
      member.nickname = nick;
      member.session_key = *key;
      member.egress = std::make_shared<const channels::MemberEgress>(
          channels::MemberEgress{(*snapshot)->egress, (*snapshot)->close_signal});
      (void)channels::register_channel_session(services->lists.channel, *key);
      if (!channels::join_channel(services->lists.channel, {}, policy,
                                  channels::JoinRequest{"#bench", &member, false, "", true, false})) {
        std::abort();
      }
      if (i == 0) {
        auto state = services->lists.channel.registry->lock();
        if (!state) std::abort();
        (*state)->channels.at("#bench").member_limit = static_cast<std::uint16_t>(2 * members);
      }
      queues.push_back(std::move(outbound));
      closes.push_back(std::move(close_requests));
    }
    registry::RemoteUserRecord speaker;
    speaker.nick = "far_speaker";
    speaker.route_id = 7;
    speaker.link_generation = 11;
    if (!remote_users->register_remote_user(speaker)) std::abort();
    if (!remote_users->set_remote_user_channels("far_speaker", {"#bench"})) std::abort();

    links::relayed::RelayedContext context;
    effects::CommandRuntimeBuilder builder;
    builder.server_name("srv").server_alias("srv").registry(registry, egress).locale(settings::ProtocolLocale::En);
    context.runtime = builder.build();
    services->remote_users = remote_users;
    context.channels = services;
    handler = links::relayed::make_link_message_handler(std::move(context));
  }
  std::uint64_t drain() {
    std::uint64_t count = 0;
    for (auto& queue : queues)
      while (queue.try_receive()) ++count;
    return count;
  }
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create();
  std::shared_ptr<registry::RemoteUserTable> remote_users = registry::RemoteUserTable::create();
  std::shared_ptr<registry::UserEgress> egress = registry::UserEgress::create(registry, remote_users, 8192);
  std::shared_ptr<commands::ChannelServices> services = [] {
    auto made = std::make_shared<commands::ChannelServices>();
    made->lists.channel = channels::new_channel_context(8192, settings::ProtocolLocale::En);
    return made;
  }();
  std::vector<registry::OutboundReceiver> queues;
  std::vector<runtime::WatchReceiver<bool>> closes;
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
