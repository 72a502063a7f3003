// The process's asynchronous runtime: one I/O context per processor available
// to the process, each run by a worker thread of its own, a blocking pool for
// database work and other blocking calls, and the production clock. Work
// posted to a context from its own thread stays on that thread and wakes
// nobody; connections are spread over the contexts (`workers()`), so that
// a session's commands, its timers and its writes run where it reads.
// Worker threads are named "brellix-worker", pool threads "brellix-blocking".
// `stop` (or destruction) stops both, joins every thread and destroys the
// tasks that never finished; it must not be called from one of the
// scheduler's own threads, and nothing may use the executor or the clock
// after it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/oneshot.h"

namespace brellix::runtime {

// The number of processors this process may run on (its CPU affinity), at
// least 1.
std::size_t available_processors();

enum class BlockingError : std::uint8_t { TaskFailed, PoolStopped };

std::string_view describe(BlockingError error);

// Threads for blocking calls, each one ending after it has been idle for a
// while. A job that finds no thread idle starts one at once while the pool
// has fewer than `prompt_threads`; beyond that the job waits in arrival
// order, and a thread is added (up to `max_threads`) only when the queue has
// stood still for `growth_delay`: every thread is then held by a slow job.
// A burst of short jobs is so worked by a few threads instead of one thread
// (with its stack and heap arena) for each job. Safe on any thread.
class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_timeout{10'000};
    // 0: twice the available processors, at least 4.
    std::size_t prompt_threads = 0;
    std::chrono::milliseconds growth_delay{5};
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues a job; false once the pool is stopped (the job is dropped).
  bool submit(std::move_only_function<void()> job);

  // Drops queued jobs, lets running ones finish and joins every thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the pool and answers its result to the awaiting task. An
// exception from `fn` becomes TaskFailed; a pool that stopped before running
// it gives PoolStopped. A task that stops waiting does not stop `fn`.
//
// GCC 12 destroys twice a temporary built inside a co_await expression when
// it copies a non-trivial object, so a capturing lambda is named first:
//   auto job = [text = std::move(text)] { return store(text); };
//   auto result = co_await run_blocking(pool, std::move(job));
// scripts/check-coroutines refuses the inline form, and the test
// toolchain.coroutine_early_return shows the fault still comes. Early
// co_returns and locals declared where they are used are sound (the same
// test shows it).
template <typename Fn>
// kept alive by: the scheduler or the test that owns the pool
auto run_blocking(BlockingPool& pool, Fn fn)
    -> Awaitable<std::expected<std::invoke_result_t<Fn&>, BlockingError>> {
  using R = std::invoke_result_t<Fn&>;
  using Result = std::expected<R, BlockingError>;
  auto [sender, receiver] = make_oneshot<Result>();
  bool queued = pool.submit([fn = std::move(fn), sender = std::move(sender)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        (void)sender.send(Result());
      } else {
        (void)sender.send(Result(fn()));
      }
    } catch (...) {
      (void)sender.send(Result(std::unexpect, BlockingError::TaskFailed));
    }
  });
  if (!queued) co_return Result(std::unexpect, BlockingError::PoolStopped);
  auto answer = co_await receiver.receive();
  if (!answer) co_return Result(std::unexpect, BlockingError::PoolStopped);
  co_return std::move(*answer);
}

// The executors of the scheduler's worker contexts, handed out in turn.
// Safe on any thread.
class ExecutorRing {
 public:
  explicit ExecutorRing(std::vector<boost::asio::any_io_executor> executors);

  // The next executor in turn.
  boost::asio::any_io_executor next();
  // The last of the ring's executors, which takes no turn: for a service
  // task kept off the first context, where the listener and the other
  // service tasks run.
  boost::asio::any_io_executor last() const { return executors_.back(); }
  std::size_t size() const { return executors_.size(); }

 private:
  std::vector<boost::asio::any_io_executor> executors_;
  std::atomic<std::size_t> turn_{0};
};

enum class RunError : std::uint8_t { TaskFailed, Stopped };

std::string_view describe(RunError error);

class Scheduler {
 public:
  struct Options {
    std::size_t worker_threads = 0;  // 0: available_processors()
    BlockingPool::Options blocking;
  };

  Scheduler() : Scheduler(Options{}) {}
  explicit Scheduler(Options options);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // The first worker context's executor: for the service's own long-lived
  // tasks.
  boost::asio::any_io_executor executor() const;
  // Every worker context's executor, in turn: for connections.
  std::shared_ptr<ExecutorRing> workers() const;
  Clock& clock();
  BlockingPool& blocking_pool();

  // Frees the socket records every worker's reactor keeps for reuse
  // (runtime/reactor_pool.h); for a server fallen quiet. Any thread, while
  // the scheduler lives. Returns how many were taken.
  std::size_t release_spare_descriptor_records();

  template <typename Fn>
  auto run_blocking(Fn fn) {
    return runtime::run_blocking(blocking_pool(), std::move(fn));
  }

  // Runs a task to its end on a strand of the executor and blocks the calling
  // thread (never a worker) until then. TaskFailed when it ended by an
  // exception, Stopped when the scheduler stopped first.
  template <typename T>
  std::expected<T, RunError> block_on(Awaitable<T> task) {
    using Result = std::expected<T, RunError>;
    // Answered once: by the task's end, or by stop() when it comes first.
    struct Outcome {
      std::mutex mutex;
      bool answered = false;
      std::promise<Result> promise;
      void answer(Result result) {
        std::lock_guard lock(mutex);
        if (answered) return;
        answered = true;
        promise.set_value(std::move(result));
      }
    };
    auto outcome = std::make_shared<Outcome>();
    auto future = outcome->promise.get_future();
    auto completion = [outcome](std::exception_ptr error, auto... value) {
      if (error) {
        outcome->answer(Result(std::unexpect, RunError::TaskFailed));
      } else if constexpr (sizeof...(value) == 0) {
        outcome->answer(Result());
      } else {
        outcome->answer(Result(std::move(value)...));
      }
    };
    auto spawn = [this, &task, &completion] {
      boost::asio::co_spawn(boost::asio::make_strand(executor()), std::move(task), std::move(completion));
    };
    auto hook = add_stop_hook([outcome] { outcome->answer(Result(std::unexpect, RunError::Stopped)); },
                              std::move(spawn));
    if (!hook) return std::unexpected(RunError::Stopped);
    Result result = future.get();
    remove_stop_hook(*hook);
    return result;
  }

  // Stops the workers and the blocking pool and joins every thread.
  void stop();

 private:
  // Registers a hook run by stop() and runs `spawn` (which posts to the
  // executor) before stop() may begin, so that stop() never destroys the
  // executor while this thread is still inside the post or holds a strand of
  // it. Neither happens once the scheduler has stopped.
  std::optional<std::uint64_t> add_stop_hook(std::function<void()> hook, std::move_only_function<void()> spawn);
  void remove_stop_hook(std::uint64_t id);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brellix::runtime
