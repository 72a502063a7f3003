// The metric worker's retention as the settings give it: `retentionDays` for
// the metric buckets, the audit rows and the dated log files, and
// `channelLogRetentionDays` for the channel log files, both in the data
// root's logs folder. The main function hands the worker the settings it
// starts from; from then on every published save hands it the saved channel
// log retention through the control's channel-log-retention link.
// Thread-safety: the link may be called from any thread; it never blocks (the
// worker's answer is awaited on the blocking pool), and the pool always sends
// the latest value, so two saves in quick succession leave the later one.
#pragma once

#include <filesystem>

#include "metrics/metric_worker.h"
#include "settings/store/open_nap_settings.h"
#include "settings/store/settings_control.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::bootstrap {

metrics::MetricWorkerSettings metric_worker_settings(const settings::OpenNapSettings& settings,
                                                     std::filesystem::path log_dir);

// Sets the channel-log-retention link of `control`. `start` is what the worker
// was last given; only its channel log retention changes with a save.
// kept alive by: the caller, `pool` outlives every save that publishes.
void link_channel_log_retention(settings::OpenNapSettingsControl& control, metrics::MetricWorkerHandle worker,
                                metrics::MetricWorkerSettings start, runtime::BlockingPool& pool);

}  // namespace brellix::bootstrap
