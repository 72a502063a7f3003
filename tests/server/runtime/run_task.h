// Helpers for the runtime tests: run a task on a scheduler from a helper
// thread (so the test thread can advance clocks meanwhile) and collect its
// result with a short real-time bound, so that a hang fails fast.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <utility>

#include "runtime/scheduler.h"

namespace brellix::runtime::testing {

inline constexpr std::chrono::seconds kHangLimit{10};

inline Scheduler::Options workers(std::size_t count) {
  Scheduler::Options options;
  options.worker_threads = count;
  return options;
}

template <typename T>
std::future<std::expected<T, RunError>> start_task(Scheduler& scheduler, Awaitable<T> task) {
  return std::async(std::launch::async, [&scheduler, task = std::move(task)]() mutable {
    return scheduler.block_on(std::move(task));
  });
}

// The task's result, or std::nullopt (with a test failure) when it did not
// end within the hang limit or ended by an exception.
template <typename T>
std::optional<T> finish(std::future<std::expected<T, RunError>>& future) {
  if (future.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    return std::nullopt;
  }
  auto result = future.get();
  if (!result) {
    ADD_FAILURE() << describe(result.error());
    return std::nullopt;
  }
  return std::move(*result);
}

inline bool finish(std::future<std::expected<void, RunError>>& future) {
  if (future.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    return false;
  }
  auto result = future.get();
  if (!result) ADD_FAILURE() << describe(result.error());
  return result.has_value();
}

}  // namespace brellix::runtime::testing
