// Operation-event recording from many threads, and the cost of one event line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "observability/event_line.h"
#include "observability/operation_log.h"

namespace brellix::observability {
namespace {

std::shared_ptr<OperationLog> shared_log;
std::mutex shared_log_mutex;

void BM_RecordOperationEvent(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(shared_log_mutex);
    const auto root = std::filesystem::temp_directory_path() / ("brellix-bench-oplog-" + std::to_string(::getpid()));
    OperationLogConfig config;
    config.logs_dir = root / "logs";
    config.run_dir = root / "run";
    config.store_queue_capacity = 1u << 20;
    config.file_queue_capacity = 1u << 20;
    shared_log = *OperationLog::start(config);
  }
  OperationEvent event{"search.completed", OperationCategory::Search, std::string("alice"), {}};
  event.with("resultCount", std::uint64_t{42}).with("origin", std::string("local"));
  std::int64_t refused = 0;
  for (auto _ : state) {
    if (record_operation_event(shared_log, event) != OperationQueueResult::Queued) ++refused;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    std::lock_guard lock(shared_log_mutex);
    // The timed loop is over: stopping (both writers draining) is not in the figure.
    shared_log->shutdown(std::chrono::seconds(60));
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                ("brellix-bench-oplog-" + std::to_string(::getpid())));
    shared_log.reset();
  }
}
BENCHMARK(BM_RecordOperationEvent)->Threads(1)->Threads(8)->Iterations(50'000)->UseRealTime();

// Standard error is pointed at /dev/null for the run, so the figure is the
// line's own cost: formatting, the lock and one write(2).
void BM_EventLine(benchmark::State& state) {
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  for (auto _ : state) {
    write_event_line("BRELLIX_GUILD_DEGRADED error_id={} peer={}", "relay-failure-notice", 42);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null);
}
BENCHMARK(BM_EventLine);

}  // namespace
}  // namespace brellix::observability
