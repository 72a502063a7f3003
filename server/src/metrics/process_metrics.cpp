#include "metrics/process_metrics.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "runtime/select.h"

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

enum class Wake : std::uint8_t { Minute, Realtime, Subscribers, Stop };

// No realtime sample is due: the timer is armed a day ahead and switched off.
constexpr std::chrono::hours kIdleRealtime{24};

runtime::Awaitable<ProcessMetricsResult> run_process_metrics_sampler(std::shared_ptr<ProcessSampler> sampler,
                                                                     // kept alive by: the scheduler or the test that owns the clock
                                                                     MinuteSink sink, runtime::Clock& clock,
                                                                     // kept alive by: the scheduler or the test that owns the pool
                                                                     runtime::BlockingPool& pool,
                                                                     std::chrono::seconds interval,
                                                                     runtime::WatchReceiver<bool> stop,
                                                                     std::shared_ptr<RealtimeSamples> realtime,
                                                                     runtime::WatchReceiver<std::uint64_t> subscribers_changed) {
  ProcessMetricsResult result;
  // A subscriber that came before the task ran is served at once.
  std::optional<runtime::SteadyTime> realtime_deadline;
  if (realtime->subscribers.load() > 0) realtime_deadline = clock.now();
  Cadence cadence;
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
    const runtime::SteadyTime realtime_armed = realtime_deadline ? *realtime_deadline : clock.now() + kIdleRealtime;
    auto minute = runtime::branch(runtime::deadline(clock, *deadline),
                                  [](std::monostate) -> std::optional<Wake> { return Wake::Minute; });
    auto realtime_due = runtime::branch(runtime::deadline(clock, realtime_armed),
                                        [](std::monostate) -> std::optional<Wake> { return Wake::Realtime; });
    auto woken = runtime::branch(subscribers_changed.changed_source(),
                                 [](std::expected<void, runtime::WatchError>) -> std::optional<Wake> {
                                   return Wake::Subscribers;
                                 });
    auto stopped = runtime::branch(stop.changed_source(),
                                   [](std::expected<void, runtime::WatchError>) -> std::optional<Wake> {
                                     return Wake::Stop;
                                   });
    auto wait = runtime::select(std::move(stopped), std::move(minute), std::move(woken), std::move(realtime_due));
    const Wake wake = co_await std::move(wait);
    if (wake == Wake::Stop) {
      if (stop.borrow() || !stop.has_changed().has_value()) running = false;
      continue;
    }
    if (wake == Wake::Subscribers) {
      (void)subscribers_changed.borrow_and_update();
      if (realtime->subscribers.load() > 0) {
        realtime_deadline = clock.now();
      } else {
        realtime_deadline.reset();
        cadence = Cadence{};
        realtime->cadence_mode.store(0);
      }
      continue;
    }
    if (wake == Wake::Realtime) {
      if (!realtime_deadline) continue;
      if (realtime->subscribers.load() == 0) {
        realtime_deadline.reset();
        continue;
      }
      const auto started = clock.now();
      const auto lateness = std::max(started - realtime_armed, runtime::SteadyTime::duration::zero());
      auto take = [sampler] { return sampler->sample(); };
      auto sample = co_await runtime::run_blocking(pool, std::move(take));
      if (!sample || !*sample) {
        result = std::unexpected(error_of(ProcessMetricsErrorKind::Unavailable));
        running = false;
        continue;
      }
      const auto now = clock.now();
      window.add(now, (*sample)->cpu);
      cadence = step_cadence(cadence, now - started, lateness);
      realtime->cadence_mode.store(cadence.mode);
      ProcessSample published = **sample;
      if (auto mean = window.average()) published.cpu.percent = *mean;
      realtime->samples.send(std::optional<ProcessSample>(std::move(published)));
      realtime_deadline = now + realtime_period(cadence.mode);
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
      if (realtime->subscribers.load() > 0) {
        ProcessSample published = **sample;
        if (cpu) published.cpu.percent = *cpu;
        realtime->samples.send(std::optional<ProcessSample>(std::move(published)));
      }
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

ProcessSampleSubscription::ProcessSampleSubscription(std::shared_ptr<RealtimeSamples> samples)
    : samples_(std::move(samples)) {
  samples_->subscribers.fetch_add(1);
  samples_->wake.send_if_modified([](std::uint64_t& count) {
    ++count;
    return true;
  });
}

ProcessSampleSubscription::~ProcessSampleSubscription() {
  samples_->subscribers.fetch_sub(1);
  samples_->wake.send_if_modified([](std::uint64_t& count) {
    ++count;
    return true;
  });
}

std::chrono::seconds realtime_period(std::uint8_t mode) {
  switch (mode) {
    case 0:
      return std::chrono::seconds(2);
    case 1:
      return std::chrono::seconds(5);
    default:
      return std::chrono::seconds(10);
  }
}

Cadence step_cadence(Cadence cadence, std::chrono::nanoseconds cost, std::chrono::nanoseconds lateness) {
  const std::chrono::nanoseconds limit = realtime_period(cadence.mode);
  const bool good = cost < limit && lateness.count() * 10'000 < limit.count() * 2'500;
  if (good) {
    if (cadence.fast_streak < 255) ++cadence.fast_streak;
    if (cadence.fast_streak >= 3) {
      cadence.fast_streak = 0;
      if (cadence.mode > 0) --cadence.mode;
    }
  } else {
    cadence.fast_streak = 0;
    if (cadence.mode < 2) ++cadence.mode;
  }
  return cadence;
}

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
  auto realtime = std::make_shared<RealtimeSamples>();
  auto subscribers_changed = realtime->wake.subscribe();
  boost::asio::co_spawn(boost::asio::make_strand(inputs.executor),
                        run_process_metrics_sampler(std::move(sampler), std::move(inputs.sink), *inputs.clock,
                                                    *inputs.pool, inputs.interval, std::move(stop_receiver), realtime,
                                                    std::move(subscribers_changed)),
                        std::move(completion));
  auto [supervisor_sender, supervisor_receiver] = runtime::make_oneshot<ProcessMetricsResult>();
  auto supervised = [sender = std::move(supervisor_sender)](std::exception_ptr error,
                                                            ProcessMetricsResult result) mutable {
    if (error) result = std::unexpected(error_of(ProcessMetricsErrorKind::TaskFailed));
    (void)sender.send(std::move(result));
  };
  boost::asio::co_spawn(boost::asio::make_strand(inputs.executor), supervise_process_metrics(std::move(end_receiver)),
                        std::move(supervised));
  return ProcessMetricsHandle(std::move(stop_sender), std::move(supervisor_receiver), std::move(realtime));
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

// kept alive by: the server task, which owns the service and awaits its stop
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
