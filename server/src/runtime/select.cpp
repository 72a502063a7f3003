#include "runtime/fair_select.h"
#include "runtime/select.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "runtime/byte_lock.h"
#include "runtime/turn_end.h"
#include "runtime/wake_batch.h"
#include "runtime/wake_wait.h"
#include "runtime/worker_context.h"

namespace brellix::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Whether wakes from other threads may still post to one execution context.
// A wake that resumes a parked task holds `mutex` shared from before it takes
// the task's handler until its post is done; the scheduler's stop takes it
// exclusively to close the gate, so that no post can reach the context once
// it is being destroyed. A wake that finds the gate closed leaves the task
// parked, for the stop to discard.
// `home` is the worker context the gate belongs to, once a wait has parked
// there from its own worker: a batch's wakes for the context's tasks are
// handed to it there (see wake_all_of). Set once, never changed.
struct WakeGate {
  std::shared_mutex mutex;
  bool open = true;  // guarded by mutex
  std::atomic<asio::io_context*> home{nullptr};
};

class ParkedWaits;

}  // namespace

// Lock: `mutex` guards `woken`, `handler` and `parked`; under it
// only the registry's lock and the executor's own queue lock are taken. A
// gate's lock, when needed, is taken before it. `previous` and `next` link
// the parked waits of one registry and are guarded by the registry's lock.
// The state lives inside its signal (WakeSignal::of): a shared pointer to it
// shares the signal's ownership (see `owned`). A handler is taken out of `handler`
// before it runs or ends (under the lock, by a wake, a cancellation or the
// context's stop): ending it may free the signal.
struct WakeSignal::Impl {
  ByteLock mutex;
  bool woken = false;
  // Guarded by mutex: the parked wait's wake is on its way to its own
  // worker (wake_all_of); a later wake is kept as woken, without a second
  // trip. Cleared when the handler is taken and when a wait parks.
  bool handed = false;
  WaitHandler handler;
  ParkedWaits* parked = nullptr;  // set with `handler`: where the wait is parked
  Impl* previous = nullptr;
  Impl* next = nullptr;
};

static_assert(sizeof(WakeSignal::Impl) <= WakeSignal::kImplBytes, "WakeSignal::kImplBytes is too small");
static_assert(alignof(WakeSignal::Impl) <= alignof(void*));

// The signal has no virtual base, so its state's room is at a fixed offset,
// as offsetof finds it for a class that is not of standard layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
WakeSignal& WakeSignal::of(Impl& impl) {
  constexpr std::size_t kRoomOffset = offsetof(WakeSignal, impl_storage_);
  return *std::launder(reinterpret_cast<WakeSignal*>(reinterpret_cast<std::byte*>(&impl) - kRoomOffset));
}
#pragma GCC diagnostic pop

namespace {

// The state, sharing its signal's ownership; empty once the signal's last
// owner is gone (or when nothing owns it through a shared pointer).
std::shared_ptr<WakeSignal::Impl> owned(WakeSignal::Impl& impl) {
  auto signal = WakeSignal::of(impl).shared();
  if (!signal) return nullptr;
  return std::shared_ptr<WakeSignal::Impl>(std::move(signal), &impl);
}

}  // namespace

namespace {

// The waits of one execution context that are parked in a WakeSignal rather
// than in the context's own queues. When the context shuts down, their
// handlers (and with them the suspended tasks) are destroyed, exactly as the
// context destroys its own pending operations. The waits form a list through
// their own states, so that parking allocates nothing: a quiet session stays
// parked for as long as its client is quiet.
// Lock: `mutex` guards the list; it is taken under a WakeSignal's lock, never
// the other way round (shutdown collects first, then takes each signal's).
// Every park, and every wake of a parked wait, takes it for a few
// instructions, on the context's own worker and on the workers that wake
// its sessions: a one-byte lock, as the signals' own, which spins a little
// before it sleeps where a mutex would put the worker to sleep at once. A
// state on the list holds its handler, which holds the suspended task and with
// it the state's owner: a listed state is alive while the lock is held.
class ParkedWaits final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context)
      : service(context), gate_(std::make_shared<WakeGate>()) {}

  // Called on the worker thread that runs `context`, the io_context this
  // service belongs to.
  void know_home(asio::io_context& context) { gate_->home.store(&context, std::memory_order_release); }

  const std::shared_ptr<WakeGate>& gate() const { return gate_; }

  // Waits for every wake that is posting to the context, then turns later
  // ones away.
  void close_gate() {
    std::unique_lock lock(gate_->mutex);
    gate_->open = false;
  }

  void park(WakeSignal::Impl& impl) {
    std::lock_guard lock(mutex_);
    impl.previous = nullptr;
    impl.next = first_;
    if (first_ != nullptr) first_->previous = &impl;
    first_ = &impl;
  }
  void unpark(WakeSignal::Impl& impl) {
    std::lock_guard lock(mutex_);
    unlink(impl);
  }

  void shutdown() override { discard(); }

  std::size_t discard() {
    std::vector<std::shared_ptr<WakeSignal::Impl>> parked;
    {
      std::lock_guard lock(mutex_);
      for (WakeSignal::Impl* impl = first_; impl != nullptr; impl = impl->next) {
        if (auto held = owned(*impl)) parked.push_back(std::move(held));
      }
      while (first_ != nullptr) unlink(*first_);
    }
    for (auto& impl : parked) {
      WaitHandler handler;
      {
        std::lock_guard lock(impl->mutex);
        // A wake or a cancellation may have taken the handler meanwhile.
        if (impl->parked != this) continue;
        handler = std::exchange(impl->handler, nullptr);
        // Parked again after the list was emptied: off the list once more.
        std::exchange(impl->parked, nullptr)->unpark(*impl);
      }
      handler = nullptr;  // destroys the suspended task, outside every lock
    }
    return parked.size();
  }

 private:
  // Takes `impl` off the list, if it is on it; called with the lock held.
  void unlink(WakeSignal::Impl& impl) {
    if (impl.previous != nullptr) {
      impl.previous->next = impl.next;
    } else if (first_ == &impl) {
      first_ = impl.next;
    } else {
      return;
    }
    if (impl.next != nullptr) impl.next->previous = impl.previous;
    impl.previous = nullptr;
    impl.next = nullptr;
  }

  const std::shared_ptr<WakeGate> gate_;
  ByteLock mutex_;
  WakeSignal::Impl* first_ = nullptr;
};

// The context's parked waits. Finding a service takes the context's
// registry lock, which every thread that parks or wakes a task of that
// context would otherwise share: a worker thread keeps the answer for the
// one context it runs, which outlives the thread's run.
ParkedWaits& parked_waits(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  auto* worker = current_worker_context();
  if (worker == nullptr || static_cast<asio::execution_context*>(worker) != &context) {
    return asio::use_service<ParkedWaits>(context);
  }
  thread_local asio::execution_context* known_context = nullptr;
  thread_local ParkedWaits* known = nullptr;
  if (known_context != &context) {
    known = &asio::use_service<ParkedWaits>(context);
    known->know_home(*worker);
    known_context = &context;
  }
  return *known;
}

}  // namespace

std::size_t discard_parked_waits(asio::execution_context& context) {
  return asio::use_service<ParkedWaits>(context).discard();
}

void refuse_foreign_wakes(asio::execution_context& context) {
  asio::use_service<ParkedWaits>(context).close_gate();
}

namespace {

// Completion is always posted to the waiting task's executor, so a wake never
// resumes the waiter inside the waker's call (which may hold another lock).
void complete_later(const asio::any_io_executor& executor, WaitHandler handler, error_code error) {
  asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
}

void complete_later(WaitHandler handler, error_code error) {
  auto executor = handler.executor();
  complete_later(executor, std::move(handler), error);
}

}  // namespace

// The signals woken inside the batch open on this thread, in wake order,
// and the lists their wakes are given through. A channel's line opens a
// batch for every member's wake: the lists are kept from one batch of the
// thread to the next, so that a line allocates none of them (a list of a
// hundred members took a block large enough to make the allocator sort
// every small block freed since, at each line).
struct WakeBatch::Pending {
  std::vector<std::shared_ptr<WakeSignal::Impl>> signals;
  std::vector<std::shared_ptr<WakeGate>> gates;
  // The gate's place in `gates` and the signal's in `signals`.
  std::vector<std::pair<std::size_t, std::size_t>> parked;

  // Empties the lists, keeping their room unless a very large batch left
  // more than a channel's line needs.
  void clear() {
    constexpr std::size_t kKeptEntries = 1024;
    signals.clear();
    gates.clear();
    parked.clear();
    if (signals.capacity() > kKeptEntries) std::vector<std::shared_ptr<WakeSignal::Impl>>().swap(signals);
    if (parked.capacity() > kKeptEntries) std::vector<std::pair<std::size_t, std::size_t>>().swap(parked);
  }
};

namespace {

thread_local WakeBatch::Pending* open_batch = nullptr;
// The lists of the thread's last batch, for its next one. A batch opened
// while one closes (by what its wakes release) finds none here and makes
// its own.
thread_local std::unique_ptr<WakeBatch::Pending> spare_batch;

// A woken task's handler, taken from its parked wait: nothing when the
// wait had already ended (the wake is then kept for the next wait).
// Called with the gate's lock held shared.
struct Taken {
  WaitHandler handler;
  asio::any_io_executor executor;
};
std::optional<Taken> take_woken(WakeSignal::Impl& impl, const std::shared_ptr<WakeGate>& gate) {
  std::lock_guard lock(impl.mutex);
  if (!impl.handler || impl.parked == nullptr || impl.parked->gate() != gate || !gate->open) {
    impl.woken = true;
    return std::nullopt;
  }
  Taken taken{std::exchange(impl.handler, nullptr), {}};
  impl.handed = false;
  std::exchange(impl.parked, nullptr)->unpark(impl);
  taken.executor = taken.handler.executor();
  return taken;
}

// The gate of a parked wait, or nothing (the wake is then only recorded).
// While a wait is parked its registry (and the registry's gate) is alive.
std::shared_ptr<WakeGate> gate_of_parked(WakeSignal::Impl& impl) {
  std::lock_guard lock(impl.mutex);
  if (!impl.handler || impl.parked == nullptr) {
    impl.woken = true;
    return nullptr;
  }
  return impl.parked->gate();
}

// Whether `executor` is the own executor of the context this thread runs,
// so that a handler for it may run here and now. A strand never is: it
// orders its handlers itself.
bool runs_here(const asio::any_io_executor& executor) {
  const asio::io_context* here = current_worker_context();
  if (here == nullptr) return false;
  using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                        asio::execution::outstanding_work.tracked));
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context() == here;
  if (const auto* tracked = executor.target<Tracked>()) return &tracked->context() == here;
  return false;
}

// Wakes a parked wait. `here`: the waker holds no lock, so a wait of this
// thread's own context resumes inside the call (see wake_here).
void wake_now(WakeSignal::Impl& impl, bool here) {
  auto gate = gate_of_parked(impl);
  if (!gate) return;
  std::optional<Taken> taken;
  {
    // The gate is held until the post is done: the context cannot go away
    // under it.
    std::shared_lock gate_lock(gate->mutex);
    taken = take_woken(impl, gate);
    if (!taken) return;
    if (!here || !runs_here(taken->executor)) {
      complete_later(taken->executor, std::move(taken->handler), error_code());
      return;
    }
  }
  // This thread runs the context, which therefore outlives the call: the
  // gate is not needed for it. Nothing of the signal is touched after the
  // task resumed, which may end it.
  std::move(taken->handler)(error_code());
}

// Whether a batch's wakes under this gate are handed to its own worker in
// one job: when the gate's context is a worker's other than this thread's.
asio::io_context* foreign_home(const WakeGate& gate) {
  auto* home = gate.home.load(std::memory_order_acquire);
  return home != nullptr && home != current_worker_context() ? home : nullptr;
}

// The place in `gates` of the gate a wait is parked under, adding the gate
// when it is not there yet; nothing when no wait is parked (the wake is then
// only recorded). A batch's waits stand under one gate per context, so the
// list stays short, and a gate already listed is compared by address without
// taking a count on it.
std::optional<std::size_t> gate_place_of_parked(WakeSignal::Impl& impl, std::vector<std::shared_ptr<WakeGate>>& gates) {
  std::lock_guard lock(impl.mutex);
  if (!impl.handler || impl.parked == nullptr) {
    impl.woken = true;
    return std::nullopt;
  }
  // Its worker takes the handler later; this wake is kept for the next wait,
  // as when it comes after the handler was taken.
  if (impl.handed) {
    impl.woken = true;
    return std::nullopt;
  }
  const auto& gate = impl.parked->gate();
  if (foreign_home(*gate)) impl.handed = true;
  for (std::size_t i = 0; i < gates.size(); ++i) {
    if (gates[i] == gate) return i;
  }
  gates.push_back(gate);
  return gates.size() - 1;
}

// Resumes the woken tasks, of this thread's own context, at the end of its
// turn; when the thread has no turn's end, now.
void resume_here(std::vector<WaitHandler>& handlers) {
  if (handlers.empty()) return;
  if (TurnEnd* turn_end = thread_turn_end()) {
    turn_end->resume_at_end(handlers);
    return;
  }
  for (auto& handler : handlers) std::move(handler)(error_code());
  handlers.clear();
}

// On the worker of the gate's context: takes the woken tasks' handlers and
// resumes them there, each signal's lock and the context's parked list being
// touched by their own thread instead of by the waker's.
void wake_at_home(const std::shared_ptr<WakeGate>& gate, std::vector<std::shared_ptr<WakeSignal::Impl>>& signals) {
  std::vector<WaitHandler> here;
  here.reserve(signals.size());
  {
    std::shared_lock gate_lock(gate->mutex);
    for (auto& impl : signals) {
      auto taken = take_woken(*impl, gate);
      if (!taken) continue;
      if (runs_here(taken->executor)) {
        here.push_back(std::move(taken->handler));
      } else {
        complete_later(taken->executor, std::move(taken->handler), error_code());
      }
    }
  }
  // The tasks may end their signals: the batch's counts go first.
  signals.clear();
  resume_here(here);
}

// Gives the batch's wakes: per gate (one per context), the handlers are
// taken under the gate's lock and posted as one job per executor. The wakes
// for another worker's context go to that worker in one job, which takes and
// resumes them itself: a channel's line to members spread over the workers
// then costs the talker's thread a push, one look at each member's signal
// and a pointer, not the second lock of every member's signal, the lock of
// every context's parked list and a handler's move. A member woken again
// before its worker took the handler (the talker's next line in the same
// turn) keeps the wake for its next wait and is not sent again.
void wake_all_of(WakeBatch::Pending& pending) {
  // The gates are held from here until their wakes are posted.
  auto& gates = pending.gates;
  auto& parked = pending.parked;
  parked.reserve(pending.signals.size());
  for (std::size_t i = 0; i < pending.signals.size(); ++i) {
    if (auto place = gate_place_of_parked(*pending.signals[i], gates)) parked.emplace_back(*place, i);
  }
  for (std::size_t place = 0; place < gates.size(); ++place) {
    const auto& gate = gates[place];
    const auto in_place = static_cast<std::size_t>(
        std::count_if(parked.begin(), parked.end(), [place](const auto& entry) { return entry.first == place; }));
    std::shared_lock gate_lock(gate->mutex);
    if (auto* home = foreign_home(*gate)) {
      // A closed gate's context is going away: its parked tasks are
      // discarded by its stop.
      if (!gate->open) continue;
      std::vector<std::shared_ptr<WakeSignal::Impl>> signals;
      signals.reserve(in_place);
      for (const auto& [gate_place, index] : parked) {
        if (gate_place == place) signals.push_back(std::move(pending.signals[index]));
      }
      asio::post(home->get_executor(), [gate, signals = std::move(signals)]() mutable { wake_at_home(gate, signals); });
      continue;
    }
    std::vector<std::pair<asio::any_io_executor, std::vector<WaitHandler>>> jobs;
    // A job's list goes with its post: each is made once, with room for
    // every wait of this gate.
    for (const auto& [gate_place, index] : parked) {
      if (gate_place != place) continue;
      auto taken = take_woken(*pending.signals[index], gate);
      if (!taken) continue;
      auto job = std::find_if(jobs.begin(), jobs.end(), [&](const auto& j) { return j.first == taken->executor; });
      if (job == jobs.end()) {
        jobs.emplace_back(std::move(taken->executor), std::vector<WaitHandler>{});
        job = std::prev(jobs.end());
        job->second.reserve(in_place);
      }
      job->second.push_back(std::move(taken->handler));
    }
    for (auto& [executor, handlers] : jobs) {
      if (handlers.size() == 1) {
        complete_later(executor, std::move(handlers.front()), error_code());
        continue;
      }
      // Several tasks of one context woken together (the members a channel's
      // line reached) are resumed together, behind the handlers already
      // ready: the lines those push to the same members (other talkers'
      // lines read in the same turn) are queued by then and go out with this
      // one in each member's gathered send. Held back a further round, the
      // members gathered a few more lines per send, but every line reached
      // its members a round later, and in the mixed load the channel's
      // deliveries fell and their latency rose.
      // Woken on their own worker, they resume at the end of its turn,
      // before the reactor looks again: a reply to what they write (the next
      // line of a talker it reached) is then read in the next turn. Resumed
      // by a job behind that look, the reply came in only at the look after,
      // a whole turn later, and in the mixed load that turn was most of a
      // line's round trip.
      if (runs_here(executor)) {
        if (TurnEnd* turn_end = thread_turn_end()) {
          turn_end->resume_at_end(handlers);
          continue;
        }
      }
      asio::post(executor, [handlers = std::move(handlers)]() mutable {
        for (auto& handler : handlers) std::move(handler)(error_code());
      });
    }
  }
}

}  // namespace

WakeBatch::WakeBatch() {
  if (open_batch != nullptr) return;
  open_batch = spare_batch ? spare_batch.release() : new Pending();
  outermost_ = true;
}

WakeBatch::~WakeBatch() {
  if (!outermost_) return;
  std::unique_ptr<Pending> pending(std::exchange(open_batch, nullptr));
  wake_all_of(*pending);
  pending->clear();
  if (!spare_batch) spare_batch = std::move(pending);
}

WakeSignal::WakeSignal(Key) { new (impl_storage_) Impl(); }

std::shared_ptr<WakeSignal> WakeSignal::make() {
  auto signal = std::make_shared<WakeSignal>(Key{});
  signal->self_ = signal;
  return signal;
}

WakeSignal::~WakeSignal() { impl().~Impl(); }

void WakeSignal::wake() noexcept {
  if (open_batch != nullptr) {
    // The batch keeps the signal until it gives its wakes; a signal that no
    // shared pointer owns is woken at once.
    if (auto held = owned(impl())) {
      open_batch->signals.push_back(std::move(held));
      return;
    }
  }
  wake_now(impl(), false);
}

void WakeSignal::wake_here() noexcept {
  if (open_batch != nullptr) {
    wake();
    return;
  }
  wake_now(impl(), true);
}

void WakeSignal::drop_pending() noexcept {
  auto& state = impl();
  std::lock_guard lock(state.mutex);
  state.woken = false;
}

// Started by the waiting task, on its own executor, for both forms of the
// wait (the awaitable and the plain operation). The executor comes from the
// waiting task's handler: whatever holds the handler (the parked state, or
// the post that completes it) keeps no copy of its own. The WakeSignal, and
// with it the state, belongs to the waiting task and outlives the start.
void start_wake_wait(WakeSignal& signal, asio::cancellation_slot slot, WaitHandler handler) {
  WakeSignal::Impl* impl = &signal.impl();
  std::unique_lock lock(impl->mutex);
  if (impl->woken) {
    impl->woken = false;
    lock.unlock();
    complete_later(std::move(handler), error_code());
    return;
  }
  if (slot.is_connected()) {
    // The cancellation handler outlives this wait in the slot until the
    // task's next operation replaces it, so it holds the state weakly. It
    // stays in the slot while the task is parked: the executor comes from
    // the handler the state holds, not from a copy of its own.
    std::weak_ptr<WakeSignal> weak = signal.weak_handle();
    slot.assign([weak](asio::cancellation_type) {
      if (auto signal = weak.lock()) cancel_wake_wait(*signal);
    });
  }
  auto& registry = parked_waits(handler.executor());
  impl->handed = false;
  impl->handler = std::move(handler);
  impl->parked = &registry;
  registry.park(*impl);
}

void cancel_wake_wait(WakeSignal& signal) {
  WakeSignal::Impl* impl = &signal.impl();
  WaitHandler pending;
  {
    std::lock_guard inner(impl->mutex);
    pending = std::exchange(impl->handler, nullptr);
    if (pending) std::exchange(impl->parked, nullptr)->unpark(*impl);
  }
  if (pending) complete_later(std::move(pending), asio::error::operation_aborted);
}

// Not a coroutine itself: the plain wait's operation (WakeWait), taken as an
// awaitable, which starts when awaited. The executor given is the waiting
// task's own, which its handler names too.
Awaitable<void> WakeSignal::wait(asio::any_io_executor) { return WakeWait(*this)(asio::use_awaitable); }

namespace detail {

std::size_t random_start(std::size_t count) {
  // Fairness, not secrecy: a small generator per thread, seeded once.
  thread_local std::minstd_rand generator(std::random_device{}());
  return static_cast<std::size_t>(generator() % count);
}

}  // namespace detail

}  // namespace brellix::runtime
