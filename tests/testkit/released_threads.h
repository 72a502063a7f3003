// Threads that start their work at the same moment, for tests that need
// contention: each runs `body(index)` once all have been started, and the
// call returns when every one has finished.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace brellix::testing {

template <typename Body>
void run_released_together(int threads, Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> started;
  started.reserve(static_cast<std::size_t>(threads));
  for (int index = 0; index < threads; ++index) {
    started.emplace_back([&go, &body, index] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(index);
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& thread : started) thread.join();
}

}  // namespace brellix::testing
