// The process-metrics worker: a task that samples this process at every
// interval boundary of Unix time (60 s as the server runs it) and hands each
// completed minute to the metric worker; its supervisor reports an abnormal
// end, and the stop tells the task and waits for the supervisor.
// The handle belongs to the main function; the task runs on the scheduler
// and does its blocking work (the sampler, the metric worker) on the pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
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

class ProcessMetricsHandle {
 public:
  ProcessMetricsHandle(runtime::WatchSender<bool> stop, runtime::OneshotReceiver<ProcessMetricsResult> supervisor_end)
      : stop_(std::move(stop)), supervisor_end_(std::move(supervisor_end)) {}

  runtime::WatchSender<bool>& stop_sender() { return stop_; }
  // The supervisor's result: the task's, once it ended.
  runtime::OneshotReceiver<ProcessMetricsResult>& supervisor_end() { return supervisor_end_; }

 private:
  runtime::WatchSender<bool> stop_;
  runtime::OneshotReceiver<ProcessMetricsResult> supervisor_end_;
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
runtime::Awaitable<void> stop_process_metrics(ProcessMetricsHandle& handle);

}  // namespace brellix::metrics
