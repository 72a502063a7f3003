// Cost of naming the acting user of a relayed command: the actor check
// (split, strict decode, one keyed lookup, byte-exact name, owning link and
// level) with 10,000 users of linked servers in the remote-user table.
// Figure: checks per second, all of them passing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "links/relayed/remote_actor.h"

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
