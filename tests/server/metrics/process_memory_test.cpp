// The process memory of the statistics commands: the worker's latest sample
// when there is one, else a fresh measurement.
#include "metrics/process_memory.h"

#include <gtest/gtest.h>

namespace brellix::metrics {
namespace {

TEST(ProcessMemory, TakesTheWorkersSampleElseMeasures) {
  const auto measured = current_process_memory_bytes(nullptr);
  ASSERT_TRUE(measured);
  EXPECT_GT(*measured, 0u);

  auto realtime = std::make_shared<RealtimeSamples>();
  ProcessMetricsHandle worker(runtime::make_watch(false).first, runtime::make_oneshot<ProcessMetricsResult>().second,
                              realtime);
  // A worker without a sample yet, or a sample without the figure.
  EXPECT_TRUE(current_process_memory_bytes(&worker));
  realtime->samples.send(ProcessSample{});
  EXPECT_TRUE(current_process_memory_bytes(&worker));

  ProcessSample sample;
  sample.resident_memory_bytes = 12345;
  realtime->samples.send(sample);
  EXPECT_EQ(current_process_memory_bytes(&worker), 12345u);
}

}  // namespace
}  // namespace brellix::metrics
