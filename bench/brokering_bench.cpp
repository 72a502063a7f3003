// Brokering: the local search task over a seeded share store with 1,000
// owners online (a tenth of them twice), and transfer negotiation (203 to
// 607, 608 to 204) between 1,000 local pairs with 10,000 return routes on
// record. The stores stay in the temporary folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "features/search/share_query.h"
#include "features/transfer/p2p_transfer.h"
#include "registry/return_routes.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/scheduler.h"
#include "shares/share_mutations.h"
#include "shares/share_queries.h"
#include "shares/share_writer.h"
#include "testkit/plain_guild_port.h"

namespace brellix {
namespace {

namespace fs = std::filesystem;

constexpr int kOwners = 1000;

using bench::Terminal;

// A user with a data port and an account, on 10.1.0.<last_octet>.
registry::SessionKey log_in(registry::SessionRegistry& registry, const std::string& nick, std::uint8_t last_octet,
                            std::vector<Terminal>& keep) {
  auto login = bench::login_record(nick, registry::kLevelUser, bench::account_id(1));
  login.identity.data_port = 6699;
  keep.push_back(bench::log_in_terminal(registry, std::move(login),
                                        {.address = registry::PeerAddress::v4(10, 1, 0, last_octet), .queue_bytes = 1ULL << 30}));
  return keep.back().key;
}

std::string file_name(std::uint64_t& seed, std::uint64_t index) {
  std::string name = "music/";
  for (int i = 0; i < 4; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    char word[16];
    std::snprintf(word, sizeof word, "w%04d", static_cast<int>((seed >> 33) % 1000));
    name += word;
    name += ' ';
  }
  return name + std::to_string(index) + ".mp3";
}

struct SearchWorld {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create();
  std::vector<Terminal> terminals;
  std::optional<shares::ShareStore> store;
  registry::SessionKey searcher;
};

SearchWorld& search_world(std::uint64_t files) {
  static std::mutex mutex;
  static std::map<std::uint64_t, std::unique_ptr<SearchWorld>> worlds;
  std::lock_guard lock(mutex);
  auto& slot = worlds[files];
  if (slot) return *slot;
  slot = std::make_unique<SearchWorld>();
  auto& world = *slot;
  auto dir = fs::temp_directory_path() / ("brellix-bench-brokering-" + std::to_string(files));
  fs::remove_all(dir);
  fs::create_directories(dir / "gen");
  auto store = shares::open_share_store((dir / "gen" / "shares.sqlite").string(),
                                        protocol::get_share_schema_catalogue());
  if (!store) std::abort();
  world.store = *store;
  auto writer = shares::open_share_writer(*store);
  if (!writer || !(*writer)->db().execute_batch("BEGIN")) std::abort();
  std::uint64_t seed = 7;
  std::uint64_t index = 0;
  for (int owner = 0; owner < kOwners; ++owner) {
    const std::string nick = "owner" + std::to_string(owner);
    auto first = log_in(*world.registry, nick, static_cast<std::uint8_t>(owner % 250 + 1), world.terminals);
    if (owner % 10 == 0) log_in(*world.registry, nick, static_cast<std::uint8_t>(owner % 250 + 2), world.terminals);
    auto spool = std::make_shared<std::vector<shares::SpoolEntry>>();
    for (std::uint64_t i = 0; i < files / kOwners; ++i) {
      spool->push_back(shares::SpoolAdd{file_name(seed, index++), shares::Mp3Attributes{128, 44100, 240},
                                        static_cast<std::int64_t>(4'000'000 + i), true, false});
    }
    const shares::ShareSessionIdentity id = features::share_identity_of(first);
    auto owner_key = shares::make_owner_key(registry::name_key(nick));
    shares::ShareWriterBody admit = shares::AdmitSpoolRequest{id, owner_key, spool};
    shares::ShareWriterBody write = shares::WriteSpoolRequest{id, owner_key, spool, 0, spool->size()};
    if (!shares::apply_writer_request(**writer, admit, shares::ApplyInputs{}) ||
        !shares::apply_writer_request(**writer, write, shares::ApplyInputs{})) {
      std::abort();
    }
  }
  if (!(*writer)->db().execute_batch("COMMIT")) std::abort();
  world.searcher = log_in(*world.registry, "searcher", 200, world.terminals);
  return world;
}

void BM_BrokeringLocalSearch(benchmark::State& state) {
  auto& world = search_world(static_cast<std::uint64_t>(state.range(0)));
  std::uint64_t results = 0;
  std::vector<double> latencies;
  for (auto _ : state) {
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(1 << 16);
    features::LocalShareQuery query(
        features::HolderSources{*world.store, world.registry, &world.scheduler.blocking_pool()}, std::move(sender));
    query.requester_level = 1;
    query.requester_name = "searcher";
    query.requester_key = world.searcher;
    query.facts.data_port = 6699;
    query.request = protocol::Search{
        {{protocol::SearchClauseKind::FilenameContains, protocol::SearchComparator::Unspecified, 0, "w0123"}}};
    query.message = protocol::Message{200, {}};
    query.max_payload = 2048;
    const auto began = std::chrono::steady_clock::now();
    auto report = world.scheduler.block_on(features::run_local_share_query(std::move(query)));
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (!report) std::abort();
    results += report->delivered;
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["results/s"] = benchmark::Counter(static_cast<double>(results), benchmark::Counter::kIsRate);
  state.counters["p99_ms"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_BrokeringLocalSearch)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrokeringTransferNegotiation(benchmark::State& state) {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  auto registry = registry::SessionRegistry::create();
  auto egress = registry::UserEgress::create(registry, registry::RemoteUserTable::create(), 8192);
  std::vector<Terminal> terminals;
  std::vector<std::pair<registry::SessionKey, registry::SessionKey>> pairs;
  for (int i = 0; i < 1000; ++i) {
    auto down = log_in(*registry, "down" + std::to_string(i), static_cast<std::uint8_t>(i % 250 + 1), terminals);
    auto up = log_in(*registry, "up" + std::to_string(i), static_cast<std::uint8_t>(i % 250 + 2), terminals);
    pairs.emplace_back(down, up);
  }
  for (int i = 0; i < 10'000; ++i) {
    registry::record_return_route(*egress, "down" + std::to_string(i % 1000), pairs[i % 1000].first,
                                  "other" + std::to_string(i), std::string("file.mp3"));
  }
  features::BrokeringContext context{.guild = brellix::testing::plain_guild_port()};
  context.registry = registry;
  context.egress = egress;
  context.pool = &scheduler.blocking_pool();
  features::TransferGates gates;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& [down, up] = pairs[next++ % pairs.size()];
    const std::string index = std::to_string((next - 1) % pairs.size());
    auto download = protocol::parse_transfer_request(
        {203, protocol::SharedBytes::copy_of("up" + index + " \"music/song.mp3\"")});
    auto accept = protocol::parse_transfer_request(
        {608, protocol::SharedBytes::copy_of("down" + index + " \"music/song.mp3\"")});
    auto one = scheduler.block_on(
        features::broker_transfer_command(context, gates, down, std::move(download).value(), false, protocol::Encoding::Cp932));
    auto two = scheduler.block_on(
        features::broker_transfer_command(context, gates, up, std::move(accept).value(), false, protocol::Encoding::Cp932));
    benchmark::DoNotOptimize(one);
    benchmark::DoNotOptimize(two);
    if (next % 256 == 0) {
      for (auto& terminal : terminals) {
        while (terminal.outbound.try_receive()) {
        }
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_BrokeringTransferNegotiation)->UseRealTime();

}  // namespace
}  // namespace brellix
