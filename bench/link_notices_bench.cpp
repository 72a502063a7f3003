// Link notices to 1,000 operators (half of them UTF-8 terminals, half
// CP932): a link event ("LINKSRVLOGGED2", rendered per language and
// encoding) and a relayed 8015 notice of no category. Items are deliveries
// per second; the queues are drained outside the timed part.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_fixture.h"
#include "links/link_notices.h"

namespace brellix {
namespace {

constexpr int kOperators = 1'000;

struct Operators : bench::LocalUsers {
  Operators() {
    for (int i = 0; i < kOperators; ++i) {
      auto login = bench::login_record("op" + std::to_string(i), registry::kLevelModerator);
      login.identity.encoding = protocol::text_encoding(i % 2 == 1);
      log_in(std::move(login), {.address = bench::indexed_address(5, i)});
    }
    context.source_name = "srv";
    context.registry = registry;
    context.actor_name = links::new_shared_name("Console-ab12cd34");
    context.max_payload = 2048;
    context.language = settings::ProtocolLocale::En;
  }
  links::LinkNoticeContext context;
};

void BM_LinkEventNotice(benchmark::State& state) {
  Operators operators;
  for (auto _ : state) {
    links::LinkEvent event;
    event.kind = links::LinkEventKind::Inbound;
    event.hostname = "far.example";
    event.ip = "192.0.2.7";
    links::notify_link_event(operators.context, std::move(event));
    state.PauseTiming();
    operators.drain();
    state.ResumeTiming();
  }
  if (operators.context.counters->delivered.load() != static_cast<std::uint64_t>(state.iterations()) * kOperators) {
    state.SkipWithError("an operator missed the notice");
  }
  state.SetItemsProcessed(state.iterations() * kOperators);
}
BENCHMARK(BM_LinkEventNotice)->Unit(benchmark::kMicrosecond);

void BM_RelayedLinkErrorNotice(benchmark::State& state) {
  Operators operators;
  std::uint64_t taken = 0;
  for (auto _ : state) {
    taken += links::deliver_link_error_notice(operators.context, 3, "far.example lost its link to hub.example");
    state.PauseTiming();
    operators.drain();
    state.ResumeTiming();
  }
  if (taken != static_cast<std::uint64_t>(state.iterations()) * kOperators) {
    state.SkipWithError("an operator missed the notice");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(taken));
}
BENCHMARK(BM_RelayedLinkErrorNotice)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brellix
