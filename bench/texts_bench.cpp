// Protocol text lookup (every reply does one), rendering with placeholders,
// a rendered payload in CP932, and MOTD expansion.
#include <benchmark/benchmark.h>

#include <memory>

#include "texts/message_renderers.h"
#include "texts/motd.h"
#include "texts/protocol_text.h"

namespace brellix::texts {
namespace {

void BM_LookupProtocolText(benchmark::State& state) {
  const bool with_table = state.range(0) != 0;
  if (with_table) {
    auto table = std::make_unique<OverrideTable>();
    table->slots[key_slot(Key::RECONNECT)] = "slow down";
    install_override_table(std::move(table));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(lookup_protocol_text(Key::RECONNECT, ProtocolLocale::En));
    benchmark::DoNotOptimize(lookup_protocol_text(Key::OFFLINE2, ProtocolLocale::JaJp));
  }
  state.SetItemsProcessed(state.iterations() * 2);
  install_override_table(nullptr);
}
BENCHMARK(BM_LookupProtocolText)->Arg(0)->Arg(1)->ThreadRange(1, 4);

void BM_RenderProtocolText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(render_protocol_text(
        Key::BAN_ADDED_TIMED, ProtocolLocale::En,
        {{"actor", "operator"}, {"target", "someone"}, {"reason", "spam"}, {"duration", "1h"}}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderProtocolText);

void BM_RenderPayloadCp932(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(render_offline2_bytes(ProtocolLocale::JaJp, "ユーザー名", protocol::Encoding::Cp932));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderPayloadCp932);

void BM_ExpandMotdLine(benchmark::State& state) {
  MotdContext context;
  context.user = "alice";
  context.server = "Brellix Hub";
  context.statistics = MotdStatistics{.users = 120, .files = 1234567, .bytes = 5ull << 40};
  for (auto _ : state) {
    benchmark::DoNotOptimize(expand_motd_line(
        context, "Welcome $user$ to $server$: $users$ users share $files_ex$ files ($gb_ex$ GB)"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpandMotdLine);

}  // namespace
}  // namespace brellix::texts
