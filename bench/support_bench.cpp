#include "support/crypto.h"
#include "support/unicode.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(brellix::support::sha256(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Case folding of a typical mixed Japanese and Latin name.
void BM_LowercaseUtf8(benchmark::State& state) {
  const std::string text = "Brellix\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88 User \xC3\x84\xC3\x96\xC3\x9C";
  for (auto _ : state) {
    benchmark::DoNotOptimize(brellix::support::lowercase_utf8(text));
  }
}
BENCHMARK(BM_LowercaseUtf8);

}  // namespace
