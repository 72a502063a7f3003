// The second half of the management API: a 256 MiB restore upload streamed
// through its route (throughput and the peak resident memory it adds), the
// live log's 1,000-event snapshot, 20 followers under 2,000 events a second
// (processor time per delivered event), a 1,000-event history page, and the
// backup view over 100 generations (every file re-hashed).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "admin/access/auth.h"
#include "admin/logs/base_routes.h"
#include "admin/logs/operation_log_stream.h"
#include "admin/routes.h"
#include "observability/operation_log.h"
#include "persistence/backup_routes.h"
#include "persistence/migrations.h"
#include "runtime/scheduler.h"

namespace brellix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path scratch(std::string_view name) {
  auto dir = fs::temp_directory_path() / ("brellix-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The body of a 256 MiB upload: a SQLite header of 65,536 pages of 4 KiB,
// then zeros, handed out in 64 KiB pieces as a connection would.
class SyntheticBody final : public admin::http::BodySource {
 public:
  explicit SyntheticBody(std::uint64_t total) : total_(total) {
    first_.assign(kPiece, '\0');
    first_.replace(0, 16, std::string("SQLite format 3\0", 16));
    first_[16] = 0x10;  // 4096-byte pages
    first_[29] = 0x01;  // 65,536 pages (bytes 28 to 31, big-endian)
    zeros_.assign(kPiece, '\0');
  }
  runtime::Awaitable<std::expected<std::optional<std::string>, bool>> read() override {
    std::expected<std::optional<std::string>, bool> piece{std::nullopt};
    if (sent_ < total_) {
      piece = std::optional<std::string>(sent_ == 0 ? first_ : zeros_);
      sent_ += kPiece;
    }
    co_return piece;
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  std::uint64_t total_;
  std::uint64_t sent_ = 0;
  std::string first_;
  std::string zeros_;
};

void BM_RestoreUpload256MiB(benchmark::State& state) {
  const auto root = scratch("upload");
  auto database = persistence::open_and_migrate_main_database(root / "main.sqlite");
  runtime::Scheduler scheduler;
  namespace backup = persistence::backup_restore;
  auto router = admin::backup_restore_routes(backup::register_backup_routes(root, *database), scheduler.blocking_pool(),
                                             [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); });
  constexpr std::uint64_t kTotal = std::uint64_t{256} << 20;
  std::uint64_t peak_added_kib = 0;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from now
    const std::uint64_t idle = status_kib("VmRSS:");
    admin::http::Request request;
    request.method = "PUT";
    request.target = "/api/v1/admin/restore/file";
    request.headers.add("Content-Length", std::to_string(kTotal));
    request.extensions.insert(admin::AuthenticatedAdmin{});
    request.body_source = std::make_shared<SyntheticBody>(kTotal);
    auto answered = scheduler.block_on(router.dispatch(std::move(request)));
    // The pages are no database: staging copies the file and refuses it.
    if (!answered || answered->body.find("invalid_restore_database") == std::string::npos) {
      state.SkipWithError("the upload was not received whole");
    }
    peak_added_kib = std::max(peak_added_kib, status_kib("VmHWM:") - idle);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["peak_rss_added_MiB"] = benchmark::Counter(static_cast<double>(peak_added_kib) / 1024.0);
  fs::remove_all(root);
}
BENCHMARK(BM_RestoreUpload256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

struct LoadedLog {
  fs::path root = scratch("log");
  std::shared_ptr<observability::OperationLog> log;
  explicit LoadedLog(int events) {
    observability::OperationLogConfig config;
    config.logs_dir = root / "logs";
    config.run_dir = root / "run";
    config.store_queue_capacity = 1u << 20;
    config.file_queue_capacity = 1u << 20;
    log = *observability::OperationLog::start(config);
    auto feed = log->feed().subscribe();
    for (int i = 0; i < events; ++i) (void)log->record(event());
    // The store has them once the feed has carried the last.
    for (int i = 0; i < events; ++i) (void)runtime::blocking_wait_for(feed.source());
  }
  ~LoadedLog() {
    log->shutdown(5s);
    fs::remove_all(root);
  }
  static observability::OperationEvent event() {
    observability::OperationEvent e{"admin.test", observability::OperationCategory::Admin, std::nullopt, {}};
    e.with("detail", std::string("a detail of some length for the event"));
    return e;
  }
};

void BM_LogStreamSnapshot1000(benchmark::State& state) {
  LoadedLog loaded(1000);
  runtime::Scheduler scheduler;
  for (auto _ : state) {
    auto follower = admin::spawn_operation_log_follower(
        {loaded.log, &scheduler.blocking_pool(), &scheduler.clock(), scheduler.executor()}, std::nullopt, {});
    auto first = follower.items.blocking_receive();
    if (!first || first->kind != admin::OperationLogItem::Kind::Snapshot) state.SkipWithError("no snapshot");
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK(BM_LogStreamSnapshot1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20 followers read what 2,000 events a second bring (bursts of 20 every
// 10 ms) for two seconds; the processor time of the whole process per
// delivered event.
void BM_LogFollowers20At2000PerSecond(benchmark::State& state) {
  LoadedLog loaded(0);
  runtime::Scheduler scheduler;
  constexpr int kFollowers = 20;
  std::uint64_t delivered = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::vector<admin::OperationLogFollower> running;
    for (int i = 0; i < kFollowers; ++i) {
      running.push_back(admin::spawn_operation_log_follower(
          {loaded.log, &scheduler.blocking_pool(), &scheduler.clock(), scheduler.executor()}, std::nullopt, {}));
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> entries{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        while (!stop.load()) {
          bool idle = true;
          for (int i = r; i < kFollowers; i += 2) {
            while (auto item = running[static_cast<std::size_t>(i)].items.try_receive()) {
              idle = false;
              if (item->kind == admin::OperationLogItem::Kind::Entry) entries.fetch_add(1);
            }
          }
          if (idle) std::this_thread::sleep_for(200us);
        }
      });
    }
    const double cpu_before = cpu_seconds();
    const auto event = LoadedLog::event();
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 200; ++tick) {
      for (int i = 0; i < 20; ++i) (void)loaded.log->record(event);
      std::this_thread::sleep_until(start + (tick + 1) * 10ms);
    }
    std::this_thread::sleep_for(100ms);
    stop = true;
    for (auto& reader : readers) reader.join();
    cpu += cpu_seconds() - cpu_before;
    delivered += entries.load();
  }
  state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
  state.counters["cpu_us_per_event"] =
      benchmark::Counter(delivered == 0 ? 0.0 : cpu * 1e6 / static_cast<double>(delivered));
}
BENCHMARK(BM_LogFollowers20At2000PerSecond)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogHistoryPage1000(benchmark::State& state) {
  LoadedLog loaded(2000);
  runtime::Scheduler scheduler;
  admin::BaseRouterState base;
  base.log = loaded.log;
  base.pool = &scheduler.blocking_pool();
  base.clock = &scheduler.clock();
  base.executor = scheduler.executor();
  const auto router = admin::base_routes(base);
  const std::string target = "/api/v1/logs/history?limit=1000&before=" + std::to_string(loaded.log->epoch()) + ":1999";
  std::size_t bytes = 0;
  for (auto _ : state) {
    admin::http::Request request;
    request.method = "GET";
    request.target = target;
    auto answered = scheduler.block_on(router.dispatch(std::move(request)));
    if (!answered || answered->status != 200) state.SkipWithError("no page");
    bytes = answered ? answered->body.size() : 0;
  }
  state.counters["page_bytes"] = benchmark::Counter(static_cast<double>(bytes));
}
BENCHMARK(BM_LogHistoryPage1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackupView100Generations(benchmark::State& state) {
  const auto root = scratch("backups");
  auto database = persistence::open_and_migrate_main_database(root / "main.sqlite");
  const auto context = persistence::backup_restore::new_backup_context(*database, root);
  for (int i = 0; i < 100; ++i) (void)persistence::backup_restore::write_backup_generation(context, "manual");
  for (auto _ : state) {
    auto settings = persistence::backup_restore::read_backup_settings(context);
    if (!settings || settings->generations.size() != 100) state.SkipWithError("not 100 generations");
    benchmark::DoNotOptimize(settings);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_BackupView100Generations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brellix
