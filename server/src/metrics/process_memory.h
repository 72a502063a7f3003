// The resident memory of this server process as the statistics commands
// report it: the process-metrics worker's latest sample when a worker runs
// and has one, else a fresh measurement.
// Any thread: the sample is copied under the worker's own lock.
#pragma once

#include <cstdint>
#include <optional>

#include "metrics/process_metrics.h"

namespace brellix::metrics {

// `worker` may be null (no worker runs). None when the process cannot be
// measured either.
std::optional<std::uint64_t> current_process_memory_bytes(const ProcessMetricsHandle* worker);

}  // namespace brellix::metrics
