#include "bootstrap/metric_retention.h"

#include <memory>
#include <mutex>
#include <utility>

#include "runtime/scheduler.h"

namespace brellix::bootstrap {

metrics::MetricWorkerSettings metric_worker_settings(const settings::OpenNapSettings& settings,
                                                     std::filesystem::path log_dir) {
  metrics::MetricWorkerSettings out;
  out.retention_days = settings.retention_days;
  out.channel_log_retention_days = settings.channel_log_retention_days;
  out.log_dir = std::move(log_dir);
  return out;
}

namespace {

// What the worker should hold; `mutex` guards `wanted`.
struct RetentionState {
  std::mutex mutex;
  metrics::MetricWorkerSettings wanted;
};

}  // namespace

void link_channel_log_retention(settings::OpenNapSettingsControl& control, metrics::MetricWorkerHandle worker,
                                metrics::MetricWorkerSettings start, runtime::BlockingPool& pool) {
  auto state = std::make_shared<RetentionState>();
  state->wanted = std::move(start);
  auto link = control.channel_log_retention_link.lock();
  if (!link) return;
  **link = [state, worker, pool = &pool](std::uint32_t days) {
    {
      std::lock_guard lock(state->mutex);
      if (state->wanted.channel_log_retention_days == days) return;
      state->wanted.channel_log_retention_days = days;
    }
    (void)pool->submit([state, worker] {
      metrics::MetricWorkerSettings latest;
      {
        std::lock_guard lock(state->mutex);
        latest = state->wanted;
      }
      (void)worker.update_settings(latest);
    });
  };
}

}  // namespace brellix::bootstrap
