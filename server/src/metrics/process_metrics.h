// The process-metrics worker: a task that samples this process at every
// interval boundary of Unix time (60 s as the server runs it) and hands each
// completed minute to the metric worker; its supervisor reports an abnormal
// end, and the stop tells the task and waits for the supervisor.
// The handle belongs to the main function; the task runs on the scheduler
// and does its blocking work (the sampler, the metric worker) on the pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "metrics/metric_worker.h"
#include "metrics/process_sampler.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"

namespace brellix::metrics {

// Where a completed minute goes: the metric worker in the server. Blocking.
using MinuteSink = std::function<std::expected<void, MetricError>(const MinuteProcessRecord&)>;

using ProcessMetricsResult = std::expected<void, ProcessMetricsError>;

struct ProcessMetricsInputs {
  boost::asio::any_io_executor executor;
  runtime::Clock* clock = nullptr;
  runtime::BlockingPool* pool = nullptr;
  std::unique_ptr<ProcessSampler> sampler;
  MinuteSink sink;
  std::chrono::seconds interval{60};
};

// The realtime side of the sampler: while somebody subscribes it samples
// every 2, 5 or 10 seconds (the cadence mode 0, 1 or 2), stepping faster
// after three cheap, punctual samples and slower after one that was costly
// or late, and publishes each sample. Shared by the task and its readers;
// every member locks or is atomic.
struct RealtimeSamples {
  std::atomic<std::uint64_t> subscribers{0};
  // Bumped by a subscriber that comes or goes, to wake the task.
  runtime::WatchSender<std::uint64_t> wake = runtime::make_watch<std::uint64_t>(0).first;
  // The latest sample (the CPU figure is the window's mean).
  runtime::WatchSender<std::optional<ProcessSample>> samples =
      runtime::make_watch<std::optional<ProcessSample>>(std::nullopt).first;
  std::atomic<std::uint8_t> cadence_mode{0};
};

// Counts as a subscriber while it lives.
class ProcessSampleSubscription {
 public:
  explicit ProcessSampleSubscription(std::shared_ptr<RealtimeSamples> samples);
  ~ProcessSampleSubscription();
  ProcessSampleSubscription(const ProcessSampleSubscription&) = delete;
  ProcessSampleSubscription& operator=(const ProcessSampleSubscription&) = delete;
  runtime::WatchReceiver<std::optional<ProcessSample>> receiver() const { return samples_->samples.subscribe(); }

 private:
  std::shared_ptr<RealtimeSamples> samples_;
};

// The realtime period of a cadence mode: 2, 5 or 10 s.
std::chrono::seconds realtime_period(std::uint8_t mode);

// One realtime sample's effect on the pace: good when it cost less than
// the mode's period and was late by less than a quarter of it; three good
// ones in a row step one mode faster, one bad one a mode slower.
struct Cadence {
  std::uint8_t mode = 0;
  std::uint8_t fast_streak = 0;
};
Cadence step_cadence(Cadence cadence, std::chrono::nanoseconds cost, std::chrono::nanoseconds lateness);

class ProcessMetricsHandle {
 public:
  ProcessMetricsHandle(runtime::WatchSender<bool> stop, runtime::OneshotReceiver<ProcessMetricsResult> supervisor_end,
                       std::shared_ptr<RealtimeSamples> realtime = nullptr)
      : stop_(std::move(stop)), supervisor_end_(std::move(supervisor_end)), realtime_(std::move(realtime)) {}

  // The realtime samples: subscribe to receive them.
  const std::shared_ptr<RealtimeSamples>& realtime() const { return realtime_; }

  runtime::WatchSender<bool>& stop_sender() { return stop_; }
  // The supervisor's result: the task's, once it ended.
  runtime::OneshotReceiver<ProcessMetricsResult>& supervisor_end() { return supervisor_end_; }

 private:
  runtime::WatchSender<bool> stop_;
  runtime::OneshotReceiver<ProcessMetricsResult> supervisor_end_;
  std::shared_ptr<RealtimeSamples> realtime_;
};

// Refuses a zero interval; spawns the task and its supervisor.
std::expected<ProcessMetricsHandle, ProcessMetricsError> start_process_metrics(ProcessMetricsInputs inputs);

// Completes with the task's result; an error is also written as
// "process metrics worker stopped: " + its text.
runtime::Awaitable<ProcessMetricsResult> supervise_process_metrics(
    runtime::OneshotReceiver<ProcessMetricsResult> task_end);

// Tells the task to stop and waits for it; writes "process metrics
// shutdown signal failed: ...", "process metrics shutdown failed: ..." when
// those steps fail.
// kept alive by: the server task, which owns the service and awaits its stop
runtime::Awaitable<void> stop_process_metrics(ProcessMetricsHandle& handle);

}  // namespace brellix::metrics
