#include "metrics/process_sampler.h"

#include <gtest/gtest.h>

#include <thread>

#include "testkit/temp_dir.h"

namespace brellix::metrics {
namespace {

TEST(ProcessSamplerTest, ReadsThisProcess) {
  testing::TempDir temp;
  auto sampler = make_linux_process_sampler(temp.path());
  auto first = sampler->sample();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cpu.state, CpuState::Unavailable);
  EXPECT_EQ(first->cpu.reason, "cpu_requires_second_refresh");
  EXPECT_GT(first->resident_memory_bytes.value_or(0), 0u);
  EXPECT_GT(first->disk_total_bytes.value_or(0), 0u);
  auto soon = sampler->sample();
  EXPECT_EQ(soon->cpu.reason, "cpu_refresh_too_soon");
  std::this_thread::sleep_for(std::chrono::milliseconds(220));  // the real /proc clock, not a seam
  auto fresh = sampler->sample();
  EXPECT_EQ(fresh->cpu.state, CpuState::Fresh);
  EXPECT_GE(fresh->cpu.percent, 0);

  auto gone = make_linux_process_sampler(temp.path(), 0x7ffffff0)->sample();
  ASSERT_FALSE(gone);
  EXPECT_EQ(describe(gone.error()), "current process metrics are unavailable");
  EXPECT_GE(read_hardware_info().processors, 1u);
}

TEST(ProcessSamplerTest, WindowAverageAndBoundary) {
  const CpuWindowEntry entries[] = {{10, 30}, {40, 10}, {99, 0}};
  EXPECT_DOUBLE_EQ(*cpu_window_average(entries), 17.5);
  EXPECT_FALSE(cpu_window_average({}));
  using std::chrono::seconds;
  const auto at = std::chrono::system_clock::time_point(seconds(1'704'067'230));
  EXPECT_EQ(*minute_boundary_due(at, seconds(60)), std::chrono::system_clock::time_point(seconds(1'704'067'260)));
  EXPECT_FALSE(minute_boundary_due(std::chrono::system_clock::time_point(seconds(-5)), seconds(60)));
  EXPECT_FALSE(minute_boundary_due(at, seconds(0)));
}

}  // namespace
}  // namespace brellix::metrics
