// Cost of link traffic through the session table: a broadcast to 10 and 50
// Synchronized links of mixed dialects (only the rewritten targets copy),
// a local broadcast wrapped once, and the admission of a received 8003 that
// floods on to 10 links. Each figure counts deliveries pushed per second;
// the queues are drained outside the timed part every 256 rounds.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "links/link_table.h"
#include "links/link_traffic.h"
#include "runtime/clock.h"
#include "testkit/manual_clock.h"

namespace brellix {
namespace {

using links::LinkDialect;
using links::LinkSessionState;

constexpr LinkDialect kDialects[] = {LinkDialect::Brellix, LinkDialect::SlavaNap24, LinkDialect::Tolvane,
                                     LinkDialect::SlavaNap23};

struct Network {
  explicit Network(int links) : table(clock, 8192) {
    for (int i = 0; i < links; ++i) {
      const std::string name = "link" + std::to_string(i);
      const std::int32_t route = 100 + i;
      table.topology.direct_links.insert(name);
      table.topology.routes[route] = name;
      table.topology.link_routes[name] = route;
      queues.push_back(std::move(*links::register_link_session(table, name, i + 1)));
      auto* session = table.find(name);
      session->dialect = kDialects[i % 4];
      session->set_state(LinkSessionState::Synchronized, false);
    }
  }
  void drain() {
    for (auto& queue : queues)
      while (queue.try_receive()) {
      }
  }
  brellix::testing::ManualClock clock;
  links::LinkTable table;
  std::vector<links::LinkOutboundReceiver> queues;
};

protocol::Message message_of(std::uint16_t type, std::string_view payload) {
  return protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
}

void run_rounds(benchmark::State& state, Network& network, auto round) {
  std::size_t deliveries = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    deliveries += round();
    if (++rounds % 256 == 0) {
      state.PauseTiming();
      network.drain();
      state.ResumeTiming();
    }
  }
  state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
}

void BM_BroadcastMixedDialects(benchmark::State& state) {
  Network network(static_cast<int>(state.range(0)));
  const auto stats = message_of(8017, "benchmark_user 1 2 3 4 5 6 7 8 100");
  run_rounds(state, network, [&] {
    auto deliveries = links::broadcast_wrapped_except(network.table, 7, stats, {}, LinkDialect::Brellix, false).value();
    return links::push_link_deliveries(std::move(deliveries), network.clock.now());
  });
}
BENCHMARK(BM_BroadcastMixedDialects)->Arg(10)->Arg(50);

void BM_BroadcastLocalWrapped(benchmark::State& state) {
  Network network(static_cast<int>(state.range(0)));
  const auto chat = message_of(205, "benchmark_user hello there, linked servers");
  run_rounds(state, network, [&] {
    auto deliveries = links::broadcast_local_wrapped(network.table, 7, chat).value();
    return links::push_link_deliveries(std::move(deliveries), network.clock.now());
  });
}
BENCHMARK(BM_BroadcastLocalWrapped)->Arg(10)->Arg(50);

void BM_AdmitInboundWrappedFlood(benchmark::State& state) {
  Network network(11);  // one sender, ten to flood to
  const auto frame = message_of(8003, "205 100 benchmark_user hello there, linked servers");
  run_rounds(state, network, [&] {
    auto admitted = links::admit_inbound_wrapped(network.table, "link0", 1, frame, true, false);
    benchmark::DoNotOptimize(admitted);
    return std::size_t{10};
  });
}
BENCHMARK(BM_AdmitInboundWrappedFlood);

}  // namespace
}  // namespace brellix
