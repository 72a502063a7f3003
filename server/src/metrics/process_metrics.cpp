#include "metrics/process_metrics.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "runtime/select.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::metrics {
namespace {

void write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

ProcessMetricsError error_of(ProcessMetricsErrorKind kind) { return ProcessMetricsError{kind, {}}; }

// The next interval boundary of Unix time as a steady instant.
std::optional<runtime::SteadyTime> next_boundary(runtime::Clock& clock, std::chrono::seconds interval) {
  const auto system_now = clock.system_now();
  auto boundary = minute_boundary_due(system_now, interval);
  if (!boundary) return std::nullopt;
  return clock.now() + std::chrono::duration_cast<runtime::SteadyTime::duration>(*boundary - system_now);
}

// The fresh CPU readings of the last interval, weighted by the time each covers.
class CpuWindow {
 public:
  explicit CpuWindow(std::chrono::seconds width) : width_(width) {}

  void add(runtime::SteadyTime at, const CpuReading& reading) {
    if (reading.state != CpuState::Unavailable && last_) {
      const double seconds = std::chrono::duration<double>(at - *last_).count();
      if (seconds > 0) entries_.push_back({at, CpuWindowEntry{reading.percent, seconds}});
    }
    last_ = at;
    while (!entries_.empty() && at - entries_.front().first > width_) entries_.pop_front();
  }

  std::optional<double> average() const {
    std::vector<CpuWindowEntry> values;
    values.reserve(entries_.size());
    for (const auto& entry : entries_) values.push_back(entry.second);
    return cpu_window_average(values);
  }

 private:
  std::chrono::seconds width_;
  std::optional<runtime::SteadyTime> last_;
  std::deque<std::pair<runtime::SteadyTime, CpuWindowEntry>> entries_;
};

enum class Wake : std::uint8_t { Minute, Stop };

runtime::Awaitable<ProcessMetricsResult> run_process_metrics_sampler(std::shared_ptr<ProcessSampler> sampler,
                                                                     MinuteSink sink, runtime::Clock& clock,
                                                                     runtime::BlockingPool& pool,
                                                                     std::chrono::seconds interval,
                                                                     runtime::WatchReceiver<bool> stop) {
  ProcessMetricsResult result;
  CpuWindow window(interval);
  auto deadline = next_boundary(clock, interval);
  bool running = deadline.has_value() && !stop.borrow_and_update();
  if (!deadline) result = std::unexpected(error_of(ProcessMetricsErrorKind::IntervalNotPositive));
  // A first reading starts the CPU measurement, so the first minute has a figure.
  if (running) {
    auto prime = [sampler] { return sampler->sample(); };
    (void)co_await runtime::run_blocking(pool, std::move(prime));
    window.add(clock.now(), CpuReading{});
  }
  while (running) {
    auto minute = runtime::branch(runtime::deadline(clock, *deadline),
                                  [](std::monostate) -> std::optional<Wake> { return Wake::Minute; });
    auto stopped = runtime::branch(stop.changed_source(),
                                   [](std::expected<void, runtime::WatchError>) -> std::optional<Wake> {
                                     return Wake::Stop;
                                   });
    auto wait = runtime::select(std::move(stopped), std::move(minute));
    const Wake wake = co_await std::move(wait);
    if (wake == Wake::Stop) {
      if (stop.borrow() || !stop.has_changed().has_value()) running = false;
      continue;
    }
    const std::int64_t minute_unix = std::chrono::duration_cast<std::chrono::seconds>(
                                         clock.system_now().time_since_epoch()).count();
    deadline = next_boundary(clock, interval);
    auto take = [sampler] { return sampler->sample(); };
    auto sample = co_await runtime::run_blocking(pool, std::move(take));
    if (!deadline) {
      result = std::unexpected(error_of(ProcessMetricsErrorKind::IntervalNotPositive));
      running = false;
    } else if (!sample || !*sample) {
      result = std::unexpected(error_of(ProcessMetricsErrorKind::Unavailable));
      running = false;
    } else {
      window.add(clock.now(), (*sample)->cpu);
      const auto cpu = window.average();
      const auto memory = (*sample)->resident_memory_bytes;
      if (cpu && memory) {
        MinuteProcessRecord record;
        record.minute_unix_seconds = minute_unix;
        record.cpu_mean_percent = *cpu;
        record.memory_bytes = *memory;
        auto store = [sink, record] { return sink(record); };
        auto stored = co_await runtime::run_blocking(pool, std::move(store));
        if (!stored) {
          result = std::unexpected(ProcessMetricsError{ProcessMetricsErrorKind::Metric, MetricError::WorkerTaskFailed});
          running = false;
        } else if (!*stored) {
          result = std::unexpected(ProcessMetricsError{ProcessMetricsErrorKind::Metric, stored->error()});
          running = false;
        }
      }
    }
  }
  co_return result;
}

}  // namespace

std::expected<ProcessMetricsHandle, ProcessMetricsError> start_process_metrics(ProcessMetricsInputs inputs) {
  if (inputs.interval.count() <= 0) return std::unexpected(error_of(ProcessMetricsErrorKind::IntervalNotPositive));
  if (!inputs.clock || !inputs.pool) return std::unexpected(error_of(ProcessMetricsErrorKind::NoRuntime));
  auto [stop_sender, stop_receiver] = runtime::make_watch(false);
  auto [end_sender, end_receiver] = runtime::make_oneshot<ProcessMetricsResult>();
  auto completion = [sender = std::move(end_sender)](std::exception_ptr error, ProcessMetricsResult result) mutable {
    if (error) result = std::unexpected(error_of(ProcessMetricsErrorKind::TaskFailed));
    (void)sender.send(std::move(result));
  };
  std::shared_ptr<ProcessSampler> sampler = std::move(inputs.sampler);
  boost::asio::co_spawn(boost::asio::make_strand(inputs.executor),
                        run_process_metrics_sampler(std::move(sampler), std::move(inputs.sink), *inputs.clock,
                                                    *inputs.pool, inputs.interval, std::move(stop_receiver)),
                        std::move(completion));
  auto [supervisor_sender, supervisor_receiver] = runtime::make_oneshot<ProcessMetricsResult>();
  auto supervised = [sender = std::move(supervisor_sender)](std::exception_ptr error,
                                                            ProcessMetricsResult result) mutable {
    if (error) result = std::unexpected(error_of(ProcessMetricsErrorKind::TaskFailed));
    (void)sender.send(std::move(result));
  };
  boost::asio::co_spawn(boost::asio::make_strand(inputs.executor), supervise_process_metrics(std::move(end_receiver)),
                        std::move(supervised));
  return ProcessMetricsHandle(std::move(stop_sender), std::move(supervisor_receiver));
}

runtime::Awaitable<ProcessMetricsResult> supervise_process_metrics(
    runtime::OneshotReceiver<ProcessMetricsResult> task_end) {
  auto ended = co_await task_end.receive();
  ProcessMetricsResult result;
  if (!ended) {
    result = std::unexpected(error_of(ProcessMetricsErrorKind::TaskFailed));
  } else {
    result = std::move(*ended);
  }
  if (!result) write_line("process metrics worker stopped: " + std::string(describe(result.error())));
  co_return result;
}

runtime::Awaitable<void> stop_process_metrics(ProcessMetricsHandle& handle) {
  if (handle.stop_sender().receiver_count() > 0) {
    handle.stop_sender().send(true);
  } else {
    write_line("process metrics shutdown signal failed: " +
               std::string(describe(error_of(ProcessMetricsErrorKind::TaskFailed))));
  }
  auto ended = co_await handle.supervisor_end().receive();
  if (!ended) {
    write_line("process metrics supervisor failed: " +
               std::string(describe(error_of(ProcessMetricsErrorKind::TaskFailed))));
  } else if (!*ended) {
    write_line("process metrics shutdown failed: " + std::string(describe(ended->error())));
  }
}

}  // namespace brellix::metrics
