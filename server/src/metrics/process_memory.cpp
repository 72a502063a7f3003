#include "metrics/process_memory.h"

#include "metrics/process_sampler.h"

namespace brellix::metrics {

std::optional<std::uint64_t> current_process_memory_bytes(const ProcessMetricsHandle* worker) {
  if (worker && worker->realtime()) {
    const auto latest = worker->realtime()->samples.borrow();
    if (latest && latest->resident_memory_bytes) return latest->resident_memory_bytes;
  }
  return measure_process_memory();
}

}  // namespace brellix::metrics
