#include "runtime/scheduler.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/reactor_pool.h"
#include "runtime/select.h"
#include "runtime/thread_name.h"
#include "runtime/turn_end.h"
#include "runtime/worker_context.h"

namespace brellix::runtime {

namespace asio = boost::asio;

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

std::string_view describe(BlockingError error) {
  switch (error) {
    case BlockingError::TaskFailed: return "blocking task failed";
    case BlockingError::PoolStopped: return "blocking pool is stopped";
  }
  return "blocking task failed";
}

std::string_view describe(RunError error) {
  switch (error) {
    case RunError::TaskFailed: return "task ended by an exception";
    case RunError::Stopped: return "scheduler is stopped";
  }
  return "task failed";
}

// Lock: `mutex` guards the job queue, the counters and the thread list.
// Finished threads park their std::thread in `exited` to be joined by the
// next submit or by stop, never by themselves. At most one thread at a time
// watches the queue (`watching`) before it works: it looks every
// `growth_delay`, and turns worker only when no job was taken meanwhile.
struct BlockingPool::Impl {
  Options options;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable stop_watching;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t idle = 0;
  std::uint64_t taken = 0;
  bool watching = false;
  bool stopping = false;
  std::uint64_t last_id = 0;
  std::vector<std::pair<std::uint64_t, std::thread>> threads;
  std::vector<std::uint64_t> exited;

  void reap_exited_locked(std::vector<std::thread>& to_join) {
    for (std::uint64_t id : exited) {
      for (auto it = threads.begin(); it != threads.end(); ++it) {
        if (it->first == id) {
          to_join.push_back(std::move(it->second));
          threads.erase(it);
          break;
        }
      }
    }
    exited.clear();
  }

  // With more jobs queued than idle threads: a thread at once below the
  // prompt count, else a watcher unless one is watching already. A thread
  // the system refuses is not started (the queued jobs wait for the
  // threads there are); nothing escapes to a pool thread that grows it.
  void grow_locked() noexcept {
    if (jobs.size() <= idle || threads.size() >= options.max_threads) return;
    const bool watch = threads.size() >= options.prompt_threads;
    if (watch && watching) return;
    try {
      threads.reserve(threads.size() + 1);
      std::uint64_t id = ++last_id;
      threads.emplace_back(id, std::thread([this, id, watch] { run(id, watch); }));
      if (watch) watching = true;
    } catch (...) {
    }
  }

  // True when the queue stood still for a whole delay while jobs waited:
  // the watcher then works them; false once there is nothing to wait for.
  bool queue_stood_still(std::unique_lock<std::mutex>& lock) {
    std::uint64_t seen = taken;
    for (;;) {
      (void)stop_watching.wait_for(lock, options.growth_delay, [this] { return stopping; });
      if (stopping || jobs.size() <= idle) break;
      if (taken == seen) {
        watching = false;
        return true;
      }
      seen = taken;
    }
    watching = false;
    return false;
  }

  void run(std::uint64_t id, bool watch) {
    set_current_thread_name("blocking");
    std::unique_lock lock(mutex);
    if (!watch || queue_stood_still(lock)) work(lock);
    if (!stopping) exited.push_back(id);
  }

  void work(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (jobs.empty() && !stopping) {
        ++idle;
        bool woke = work_ready.wait_for(lock, options.idle_timeout, [this] { return !jobs.empty() || stopping; });
        --idle;
        if (!woke) break;
      }
      if (stopping) break;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      ++taken;
      grow_locked();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures die outside the lock
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  auto& chosen = impl_->options;
  if (chosen.max_threads == 0) chosen.max_threads = 1;
  if (chosen.prompt_threads == 0) chosen.prompt_threads = std::max<std::size_t>(4, 2 * available_processors());
  chosen.prompt_threads = std::min(chosen.prompt_threads, chosen.max_threads);
}

BlockingPool::~BlockingPool() { stop(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::vector<std::thread> to_join;
  // The idle thread is woken once the lock is released: woken under it, it
  // would run at once, find the lock held and sleep again on the lock, and
  // on a small machine the submitting worker then waits for its own core.
  bool wake = false;
  std::move_only_function<void()> refused;  // dies outside the lock
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return false;
    impl_->reap_exited_locked(to_join);
    impl_->jobs.push_back(std::move(job));
    if (impl_->idle >= impl_->jobs.size()) {
      wake = true;
    } else {
      impl_->grow_locked();
      // No thread to run it, and the system refused one: the job is
      // dropped and refused as by a stopped pool, rather than left queued
      // for a thread that never comes.
      if (impl_->threads.empty()) {
        refused = std::move(impl_->jobs.back());
        impl_->jobs.pop_back();
      }
    }
  }
  if (wake) impl_->work_ready.notify_one();
  for (auto& thread : to_join) thread.join();
  return !refused;
}

void BlockingPool::stop() {
  std::vector<std::thread> to_join;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    dropped.swap(impl_->jobs);
    for (auto& entry : impl_->threads) to_join.push_back(std::move(entry.second));
    impl_->threads.clear();
    impl_->exited.clear();
  }
  impl_->work_ready.notify_all();
  impl_->stop_watching.notify_all();
  dropped.clear();
  for (auto& thread : to_join) thread.join();
}

ExecutorRing::ExecutorRing(std::vector<asio::any_io_executor> executors) : executors_(std::move(executors)) {}

asio::any_io_executor ExecutorRing::next() {
  return executors_[turn_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
}

namespace {

// The contexts marked as run by one thread, each in a slot of its own from
// its marking until it is destroyed: a spawn looks its context up here
// without the lock of the context's service registry. Past the slots, a
// marking is kept by its service alone and looked up through the registry.
constexpr std::size_t kMarkedSlots = 64;
std::array<std::atomic<const asio::execution_context*>, kMarkedSlots> marked_contexts{};
// Slots below this have been used; the look-up reads no further.
std::atomic<std::size_t> marked_slots_used{0};
std::atomic<bool> marked_past_slots{false};

std::atomic<const asio::execution_context*>* claim_marked_slot(const asio::execution_context& context) {
  for (std::size_t i = 0; i < kMarkedSlots; ++i) {
    const asio::execution_context* empty = nullptr;
    if (marked_contexts[i].compare_exchange_strong(empty, &context, std::memory_order_acq_rel)) {
      std::size_t used = marked_slots_used.load(std::memory_order_relaxed);
      while (used < i + 1 &&
             !marked_slots_used.compare_exchange_weak(used, i + 1, std::memory_order_release)) {
      }
      return &marked_contexts[i];
    }
  }
  marked_past_slots.store(true, std::memory_order_release);
  return nullptr;
}

// Present in a context that one thread alone runs; frees its slot as the
// context goes, before its address can be another context's.
class RunByOneThread final : public asio::execution_context::service {
 public:
  using key_type = RunByOneThread;
  static inline asio::execution_context::id id;
  explicit RunByOneThread(asio::execution_context& context) : service(context), slot_(claim_marked_slot(context)) {}
  RunByOneThread(const RunByOneThread&) = delete;
  RunByOneThread& operator=(const RunByOneThread&) = delete;
  ~RunByOneThread() override {
    if (slot_ != nullptr) slot_->store(nullptr, std::memory_order_release);
  }

 private:
  void shutdown() override {}

  std::atomic<const asio::execution_context*>* slot_;
};

}  // namespace

void mark_run_by_one_thread(asio::execution_context& context) { (void)asio::use_service<RunByOneThread>(context); }

bool runs_on_one_thread(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  const std::size_t used = marked_slots_used.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    if (marked_contexts[i].load(std::memory_order_acquire) == &context) return true;
  }
  if (!marked_past_slots.load(std::memory_order_acquire)) return false;
  return asio::has_service<RunByOneThread>(context);
}

namespace {

std::vector<std::unique_ptr<asio::io_context>> make_contexts(std::size_t count) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // One thread each: the context then keeps work posted from its own thread
  // in a queue of that thread, without a lock or a wake-up.
  for (std::size_t i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    mark_run_by_one_thread(*contexts.back());
    make_turn_end(*contexts.back());
  }
  return contexts;
}

// How long a worker keeps looking for work after its last handler before it
// sleeps in the kernel. On a virtual machine a sleeping thread takes tens of
// microseconds to wake; a client that sends its next request within this
// window finds the worker awake and is answered that much sooner.
constexpr auto kSpinWindow = std::chrono::microseconds(50);

void relax_processor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The context's own run loop, except that it polls for a short while after
// the last handler ran before it blocks. Only with no more workers than
// processors: a spinning worker would otherwise take the processor another
// worker needs.
void run_spinning_briefly(asio::io_context& context) {
  using Clock = std::chrono::steady_clock;
  auto last_work = Clock::now();
  while (!context.stopped()) {
    if (context.poll() > 0) {
      last_work = Clock::now();
      continue;
    }
    if (Clock::now() - last_work < kSpinWindow) {
      relax_processor();
      continue;
    }
    if (context.run_one() == 0) break;
    last_work = Clock::now();
  }
}

std::vector<asio::io_context*> raw_contexts(const std::vector<std::unique_ptr<asio::io_context>>& contexts) {
  std::vector<asio::io_context*> raw;
  for (const auto& context : contexts) raw.push_back(context.get());
  return raw;
}

}  // namespace

struct Scheduler::Impl {
  explicit Impl(Options options)
      : worker_count(options.worker_threads == 0 ? available_processors() : options.worker_threads),
        contexts(make_contexts(worker_count)),
        clock(raw_contexts(contexts)),
        blocking(options.blocking) {
    std::vector<asio::any_io_executor> executors;
    for (auto& context : contexts) {
      work.push_back(asio::make_work_guard(*context));
      executors.push_back(context->get_executor());
    }
    // Connections go to every context, the first too, although it also runs
    // the service's long-lived tasks and the accept loops: those take a
    // small share of one worker, and a worker kept for them alone idles
    // while the others are saturated.
    ring = std::make_shared<ExecutorRing>(std::move(executors));
  }

  std::size_t worker_count;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<ExecutorRing> ring;
  SystemClock clock;
  BlockingPool blocking;
  std::vector<std::thread> workers;
  // Guards `stopped` and the hooks; a block_on holds it while it spawns onto
  // the executor (taking the executor's own locks under it), so stop() waits
  // for that spawn to be done.
  std::mutex stop_mutex;
  bool stopped = false;
  std::uint64_t last_hook = 0;
  std::map<std::uint64_t, std::function<void()>> stop_hooks;  // guarded by stop_mutex
};

Scheduler::Scheduler(Options options) : impl_(std::make_unique<Impl>(options)) {
  const bool spin = impl_->worker_count <= available_processors();
  for (auto& owned : impl_->contexts) {
    impl_->workers.emplace_back([context = owned.get(), spin] {
      set_current_thread_name("worker");
      SystemClock::set_thread_context(context);
      set_thread_turn_end(turn_end_of(*context));
      if (spin) {
        run_spinning_briefly(*context);
      } else {
        context->run();
      }
      set_thread_turn_end(nullptr);
      SystemClock::set_thread_context(nullptr);
    });
  }
}

Scheduler::~Scheduler() { stop(); }

asio::any_io_executor Scheduler::executor() const { return impl_->contexts.front()->get_executor(); }

std::shared_ptr<ExecutorRing> Scheduler::workers() const { return impl_->ring; }

Clock& Scheduler::clock() { return impl_->clock; }

BlockingPool& Scheduler::blocking_pool() { return impl_->blocking; }

std::size_t Scheduler::release_spare_descriptor_records() {
  std::size_t freed = 0;
  for (auto& context : impl_->contexts) freed += runtime::release_spare_descriptor_records(*context);
  return freed;
}

std::optional<std::uint64_t> Scheduler::add_stop_hook(std::function<void()> hook,
                                                     std::move_only_function<void()> spawn) {
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped) return std::nullopt;
  spawn();
  std::uint64_t id = ++impl_->last_hook;
  impl_->stop_hooks.emplace(id, std::move(hook));
  return id;
}

void Scheduler::remove_stop_hook(std::uint64_t id) {
  std::lock_guard lock(impl_->stop_mutex);
  impl_->stop_hooks.erase(id);
}

void Scheduler::stop() {
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(impl_->stop_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    hooks.swap(impl_->stop_hooks);
  }
  impl_->work.clear();
  for (auto& context : impl_->contexts) context->stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->workers.clear();
  impl_->blocking.stop();
  // Destroys the tasks that never finished: those asleep in a select are
  // discarded and their unwinding, posted to a context, runs here; a task
  // woken meanwhile (on any of the contexts) runs here too until it sleeps
  // again. The rest go with the contexts, which also breaks the promise of a
  // block_on still waiting. Other threads may still wake sleeping tasks
  // meanwhile; once every such wake is refused, a last round takes what they
  // posted before.
  for (auto& context : impl_->contexts) context->restart();
  auto settle = [this] {
    for (int round = 0; round < 1000; ++round) {
      std::size_t done = 0;
      for (auto& context : impl_->contexts) done += discard_parked_waits(*context);
      for (auto& context : impl_->contexts) done += context->poll();
      if (done == 0) break;
    }
  };
  settle();
  for (auto& context : impl_->contexts) refuse_foreign_wakes(*context);
  settle();
  impl_->ring.reset();
  // The connection contexts go first: their tasks' timers and sockets are
  // their own, while the first context holds the service's long-lived tasks,
  // whose frames may still hold timers registered from other threads there.
  while (!impl_->contexts.empty()) impl_->contexts.pop_back();
  // A block_on whose task did not finish learns that it never will.
  for (auto& [id, hook] : hooks) hook();
}

}  // namespace brellix::runtime
