// Biased select: waits on several sources and, when more than one is ready,
// the FIRST LISTED wins. Used by every wait of the listener and the client
// session, so that a stop signal is always seen before traffic and outbound
// items before new socket input.
//
// A select polls its sources in order, top first; a ready source hands its
// item to the branch's handler. A handler answers either a value, which ends
// the select with it, or std::nullopt ("go on"): the select then starts again
// from its first source. When nothing is ready the select registers a waker
// with every source and sleeps until one of them wakes it, then polls again
// in order. Polling consumes only the winner's item, so a losing source loses
// nothing: an unclaimed queue item, one-shot value, watch change, permit or
// completed socket read stays where it was for the next wait.
//
// A source is any type with
//   std::optional<Item> try_take();   // non-blocking; consumes only when it answers a value
//   void arm(const Waker&);           // idempotent: register interest until disarm()
//   void disarm();                    // idempotent
// Sources are cheap views over long-lived primitives; a select owns them for
// its duration. Handlers are called on the select's own task and must not
// suspend; what needs to await is returned and done by the caller.
//
// Cancellation (e.g. of a task set's task) ends a sleeping select by the usual
// coroutine unwinding; its sources are disarmed on the way out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/clock.h"
#include "runtime/waker.h"

namespace brellix::runtime {

template <typename T>
using Awaitable = boost::asio::awaitable<T>;

// Answers `value` at once: what a function that is not a coroutine hands
// back on a path that needs no wait, in the smallest frame there is.
template <typename T>
Awaitable<T> ready(T value) {
  co_return value;
}

// What wakes a sleeping select: one pending wake at most, consumed by the
// next `wait`. Safe to wake from any thread; the waiting coroutine is resumed
// on its own executor, never inside `wake`. Owned through a shared pointer:
// its state lives in the signal's own allocation (make), or in a block its
// owner keeps for other parts too (Part), and whatever must keep the state
// (a batch of wakes, a cancellation) keeps the signal, through the handle
// the signal keeps of its owner (shared).
class WakeSignal final : public WakeTarget {
 public:
  // A signal made as a part of a block its owner keeps (defined below).
  class Part;

 private:
  // Only make and Part make signals, so that every signal knows its owner.
  class Key {
    Key() = default;
    friend class WakeSignal;
    friend class Part;
  };

 public:
  explicit WakeSignal(Key);
  // A signal in a block of its own.
  static std::shared_ptr<WakeSignal> make();

  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal() override;

  void wake() noexcept override;
  // As wake, for a waker that holds no lock and runs in a turn of this
  // thread's context (an I/O completion): a wait parked on that context's
  // own executor resumes inside this call, not a turn later. Any other wait
  // (another context's, a strand's) is woken as by wake, and inside a batch
  // the wake joins the batch.
  void wake_here() noexcept override;

  // Drops a wake that is pending, for a waiter that looks at every source
  // of its own after this call (a wake given after it is pending again).
  void drop_pending() noexcept;

  // Completes at once when a wake is pending, else at the next wake. The
  // executor is the waiting task's own.
  Awaitable<void> wait(boost::asio::any_io_executor executor);

  struct Impl;
  Impl& impl() { return *std::launder(reinterpret_cast<Impl*>(impl_storage_)); }
  // The signal whose state `impl` is: the state lives in its signal's room.
  static WakeSignal& of(Impl& impl);

  // A handle sharing the signal's ownership; empty once its last owner is
  // gone (or before a part's owner was told).
  std::shared_ptr<WakeSignal> shared() const { return self_.lock(); }
  const std::weak_ptr<WakeSignal>& weak_handle() const { return self_; }

  // The state's size; checked where the state is defined.
  static constexpr std::size_t kImplBytes = 72;

 private:
  // Every quiet session keeps its signal for as long as it lives: the state
  // is pointers, a one-byte lock, a flag and the parked wait's handler, which
  // the state keeps in place (a task parked off its frames fits there), with
  // no room kept beyond them, and no pointer back to the signal it lives
  // in. With the shared pointer's counts and the allocator's word the
  // signal's block is 128 bytes, where the signal and its parked handler's
  // block took 96 and 48.
  // The signal's owner, as enable_shared_from_this would keep it.
  std::weak_ptr<WakeSignal> self_;
  alignas(void*) std::byte impl_storage_[kImplBytes];
};

// A signal made as a part of a block its owner keeps for other parts too,
// with one count for all of them. Once `own` has been told the block's
// handle, the signal is owned as one in a block of its own would be; it ends
// with the block.
class WakeSignal::Part {
 public:
  Part() : signal_(Key{}) {}
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  WakeSignal& signal() { return signal_; }
  // `block` is the handle of the block this part is in; at most once.
  void own(const std::shared_ptr<void>& block) { signal_.self_ = std::shared_ptr<WakeSignal>(block, &signal_); }

 private:
  WakeSignal signal_;
};

// Destroys the tasks of `context` that sleep in a select (their unwinding is
// posted to the context); answers how many. For the scheduler's stop.
std::size_t discard_parked_waits(boost::asio::execution_context& context);

// From now on a wake from another thread leaves a task of `context` asleep
// (for discard_parked_waits) instead of posting to the context; returns once
// no such post is under way. For the scheduler's stop, before the context
// is destroyed.
void refuse_foreign_wakes(boost::asio::execution_context& context);

template <typename Source, typename Handler>
struct Branch {
  Source source;
  Handler handler;
  bool enabled;
};

// One branch of a select: its source and what to do with the item.
template <typename Source, typename Handler>
Branch<Source, Handler> branch(Source source, Handler handler) {
  return {std::move(source), std::move(handler), true};
}

// A branch switched off for this wait when `enabled` is false.
template <typename Source, typename Handler>
Branch<Source, Handler> branch_if(bool enabled, Source source, Handler handler) {
  return {std::move(source), std::move(handler), enabled};
}

// A source that is always ready (e.g. "complete idle barriers when nothing
// else was ready": list it last).
struct ReadyNow {
  std::optional<std::monostate> try_take() { return std::monostate{}; }
  void arm(const Waker&) {}
  void disarm() {}
};

// Ready once the clock reaches `deadline`; the item is the unit value.
class DeadlineSource {
 public:
  DeadlineSource(Clock& clock, SteadyTime deadline) : clock_(&clock), deadline_(deadline) {}

  std::optional<std::monostate> try_take() {
    if (clock_->now() >= deadline_) return std::monostate{};
    return std::nullopt;
  }
  void arm(const Waker& waker) {
    if (!registration_) registration_ = clock_->schedule(deadline_, waker);
  }
  void disarm() { registration_.reset(); }

 private:
  Clock* clock_;
  SteadyTime deadline_;
  TimerRegistration registration_;
};

inline DeadlineSource deadline(Clock& clock, SteadyTime at) { return DeadlineSource(clock, at); }

namespace detail {

template <typename Handler, typename Item>
using HandlerResult = std::invoke_result_t<Handler&, Item&&>;

template <typename Branch>
using BranchItem = typename decltype(std::declval<Branch&>().source.try_take())::value_type;

template <typename Branch>
using BranchResult = HandlerResult<decltype(std::declval<Branch&>().handler), BranchItem<Branch>>;

template <typename Result, typename Branch>
bool poll_branch(Branch& branch, std::optional<Result>& outcome, bool& went_on) {
  if (!branch.enabled) return false;
  auto item = branch.source.try_take();
  if (!item) return false;
  std::optional<Result> answer = branch.handler(std::move(*item));
  if (answer) {
    outcome = std::move(answer);
  } else {
    went_on = true;
  }
  return true;
}

// One pass in order; answers whether a handler ended the select. A handler
// that says "go on" restarts the pass from the first branch.
template <typename Result, typename Tuple, std::size_t... I>
bool poll_in_order(Tuple& branches, std::optional<Result>& outcome, std::index_sequence<I...>) {
  for (;;) {
    bool went_on = false;
    bool handled = (poll_branch<Result>(std::get<I>(branches), outcome, went_on) || ...);
    if (!handled) return false;
    if (outcome) return true;
  }
}

template <typename Tuple, std::size_t... I>
void arm_all(Tuple& branches, const Waker& waker, std::index_sequence<I...>) {
  ((std::get<I>(branches).enabled ? std::get<I>(branches).source.arm(waker) : void()), ...);
}

template <typename Tuple, std::size_t... I>
void disarm_all(Tuple& branches, std::index_sequence<I...>) {
  (std::get<I>(branches).source.disarm(), ...);
}

template <typename Tuple>
struct DisarmOnExit {
  Tuple& branches;
  ~DisarmOnExit() { disarm_all(branches, std::make_index_sequence<std::tuple_size_v<Tuple>>{}); }
};

}  // namespace detail

// Waits until a branch's handler answers a value and returns it. Every
// handler answers std::optional<R> for the same R.
template <typename First, typename... Rest>
auto select(First first, Rest... rest)
    -> Awaitable<typename detail::BranchResult<First>::value_type> {
  using Result = typename detail::BranchResult<First>::value_type;
  static_assert((std::is_same_v<detail::BranchResult<Rest>, std::optional<Result>> && ...),
                "every branch of a select answers the same std::optional<R>");
  // The branches are the parameters' own copies in the frame, which live as
  // long as it: a second copy would double what a parked wait holds.
  std::tuple<First&, Rest&...> branches(first, rest...);
  constexpr auto indices = std::make_index_sequence<1 + sizeof...(Rest)>{};
  detail::DisarmOnExit<decltype(branches)> disarm{branches};
  std::optional<Result> outcome;
  if (detail::poll_in_order<Result>(branches, outcome, indices)) co_return std::move(*outcome);

  auto signal = WakeSignal::make();
  Waker waker = signal;
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    detail::arm_all(branches, waker, indices);
    if (detail::poll_in_order<Result>(branches, outcome, indices)) co_return std::move(*outcome);
    co_await signal->wait(executor);
  }
}

// Waits for one source and returns its item.
template <typename Source>
auto wait_for(Source source) -> Awaitable<typename decltype(source.try_take())::value_type> {
  using Item = typename decltype(source.try_take())::value_type;
  co_return co_await select(
      branch(std::move(source), [](Item&& item) { return std::optional<Item>(std::move(item)); }));
}

namespace detail {

// The wait of a plain thread behind both forms below: until an item comes,
// or, with a deadline, until it passes (then nothing).
template <typename Source>
auto blocking_wait_until(Source& source, std::optional<std::chrono::steady_clock::time_point> deadline)
    -> std::optional<typename decltype(source.try_take())::value_type> {
  if (auto item = source.try_take()) return std::move(*item);
  auto waker = std::make_shared<ThreadWaker>();
  struct Disarm {
    Source& source;
    ~Disarm() { source.disarm(); }
  } disarm{source};
  for (;;) {
    source.arm(waker);
    if (auto item = source.try_take()) return std::move(*item);
    if (!deadline) {
      waker->wait();
    } else if (!waker->wait_until(*deadline)) {
      return std::nullopt;
    }
  }
}

}  // namespace detail

// Waits for one source from a plain thread (a blocking-pool job or a named
// writer thread), never from a task.
template <typename Source>
auto blocking_wait_for(Source source) -> typename decltype(source.try_take())::value_type {
  return std::move(*detail::blocking_wait_until(source, std::nullopt));
}

// As above, giving up once `timeout` has passed with nothing to take.
template <typename Source>
auto blocking_wait_for(Source source, std::chrono::steady_clock::duration timeout)
    -> std::optional<typename decltype(source.try_take())::value_type> {
  return detail::blocking_wait_until(source, std::chrono::steady_clock::now() + timeout);
}

}  // namespace brellix::runtime
