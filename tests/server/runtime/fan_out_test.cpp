#include "runtime/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/scheduler.h"

namespace brellix::runtime {
namespace {

// Every index runs exactly once, whatever pool the loop is given: several
// threads, none, or one that has stopped and drops what it is handed.
TEST(FanOutBlocking, EveryIndexRunsOnceOnWhateverThreadsThereAre) {
  BlockingPool running;
  BlockingPool stopped;
  stopped.stop();
  struct Case {
    const char* name;
    BlockingPool* pool;
    std::size_t width;
  };
  const Case cases[] = {{"four threads", &running, 4}, {"no pool", nullptr, 4}, {"stopped pool", &stopped, 4},
                        {"width one", &running, 1}};
  for (const auto& c : cases) {
    constexpr std::size_t kCount = 200;
    std::vector<std::atomic<int>> runs(kCount);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    fan_out_blocking(c.pool, c.width, kCount, [&](std::size_t i) {
      runs[i].fetch_add(1);
      // Real time on purpose: work that lasts (200 us each) is what spreads
      // the items over the threads whose number is checked.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(runs[i].load(), 1) << c.name << " index " << i;
    EXPECT_LE(threads.size(), c.width) << c.name;
    if (c.pool != &running || c.width == 1) {
      EXPECT_EQ(threads.size(), 1u) << c.name;
    }
  }
}

}  // namespace
}  // namespace brellix::runtime
