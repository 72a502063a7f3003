// Wakers: how a waiting task learns that one of the things it waits on may
// have become ready. Every primitive of the runtime kit (queues, one-shots,
// watches, semaphores, task sets, timers, buffered readers) keeps the wakers
// of its waiters and wakes them when its state changes; a waiter then polls
// again. A wake is only a hint: waiters always re-check the state.
// Thread-safety: `wake()` may be called from any thread, with or without the
// waking primitive's lock held; it never runs the woken task inline.
// `wake_here()` is for a waker that holds no lock: a target may then resume
// its task inside the call (see WakeSignal).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace brellix::runtime {

class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() noexcept = 0;
  // As wake, called with no lock held and on a turn of the caller's own.
  virtual void wake_here() noexcept { wake(); }
};

using Waker = std::shared_ptr<WakeTarget>;

// The registered wakers of one primitive. Not synchronised: the owning
// primitive guards it with its own lock.
// Most lists never hold more than one waker at a time (a terminal's close
// signal and its outbound queue have one receiver each, waiting in turn), so
// the first waker is kept in place, its id being the last one given out, and
// a list takes a block only once two wait together; from then on it keeps
// that block, in the order of the ids. Every terminal keeps two lists, so the
// block is held by its address: a list is the count and one waker.
// Ids count up from 1; the count's top bit says which form is in use.
class WakerList {
 public:
  using Id = std::uint64_t;

  WakerList() noexcept : one_() {}
  WakerList(const WakerList&) = delete;
  WakerList& operator=(const WakerList&) = delete;
  ~WakerList() {
    if (many()) {
      delete many_;
    } else {
      one_.~Waker();
    }
  }

  Id add(Waker waker) {
    const Id id = (last_id_ & kCountMask) + 1;
    if (!many()) {
      if (!one_) {
        one_ = std::move(waker);
        last_id_ = id;
        return id;
      }
      // Made whole before the place changes form, so that a failed
      // allocation leaves the list as it was. The older entry goes first:
      // the block is kept in the order of the ids.
      auto entries = std::make_unique<std::vector<Entry>>();
      entries->reserve(2);
      entries->emplace_back(last_id_ & kCountMask, std::move(one_));
      entries->emplace_back(id, std::move(waker));
      one_.~Waker();
      many_ = entries.release();
      last_id_ = id | kMany;
      return id;
    }
    many_->emplace_back(id, std::move(waker));
    last_id_ = id | kMany;
    return id;
  }

  void remove(Id id) {
    if (!many()) {
      if (one_ && last_id_ == id) one_.reset();
      return;
    }
    // Ids are added in rising order and erasing keeps the order, so the
    // entry is found by halving: a list shared by thousands of waiters (a
    // server-wide stop watch) is not walked at each one's end.
    const auto it = std::lower_bound(many_->begin(), many_->end(), id,
                                     [](const Entry& entry, Id wanted) { return entry.first < wanted; });
    if (it != many_->end() && it->first == id) many_->erase(it);
  }

  void wake_all() const noexcept {
    if (!many()) {
      if (one_) one_->wake();
      return;
    }
    for (const auto& entry : *many_) entry.second->wake();
  }

  bool empty() const { return many() ? many_->empty() : !one_; }

 private:
  using Entry = std::pair<Id, Waker>;
  static constexpr Id kMany = Id{1} << 63;
  static constexpr Id kCountMask = kMany - 1;

  bool many() const { return (last_id_ & kMany) != 0; }

  // The last id given out, and kMany once the list keeps its block.
  Id last_id_ = 0;
  union {
    // The one waker, whose id is `last_id_`, or none.
    Waker one_;
    // Never null once in use.
    std::vector<Entry>* many_;
  };
};

static_assert(sizeof(WakerList) == 24, "a waker list takes no more room than its count and one waker");

// A waker for plain threads (blocking receives and acquires): the thread
// sleeps on a condition variable until woken.
class ThreadWaker final : public WakeTarget {
 public:
  void wake() noexcept override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }

  // Blocks until woken since the last wait; consumes the wake.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

  // As `wait`, giving up at `deadline`; whether it was woken.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return woken_; })) return false;
    woken_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The select source of a channel's receiving end, over a state with a
// `mutex` and its `receiver_wakers`. `Take` runs under the mutex and answers
// the next item, or `NotReady` while there is nothing to take yet. The
// source is a view: the receiving end outlives it. Its waker's id is kept
// without an optional's word (ids count up from 1; 0 is none): a quiet
// session keeps one armed on its outbound queue for as long as it is quiet.
template <typename State, typename T, typename E, E NotReady, std::expected<T, E> (*Take)(State&)>
class ReceiverSource {
 public:
  explicit ReceiverSource(State& state) : state_(&state) {}
  ReceiverSource(ReceiverSource&& other) noexcept : state_(other.state_), id_(std::exchange(other.id_, kNone)) {}
  ReceiverSource& operator=(ReceiverSource&&) = delete;
  ~ReceiverSource() { disarm(); }

  std::optional<std::expected<T, E>> try_take() {
    std::lock_guard lock(state_->mutex);
    auto result = Take(*state_);
    if (!result && result.error() == NotReady) return std::nullopt;
    return result;
  }
  void arm(const Waker& waker) {
    if (id_ != kNone) return;
    std::lock_guard lock(state_->mutex);
    id_ = state_->receiver_wakers.add(waker);
  }
  void disarm() {
    if (id_ == kNone) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_wakers.remove(id_);
    id_ = kNone;
  }
  // The state the source takes from.
  const State* state() const { return state_; }

 private:
  static constexpr WakerList::Id kNone = 0;
  State* state_;
  WakerList::Id id_ = kNone;
};
static_assert(sizeof(ReceiverSource<WakerList, int, int, 0, nullptr>) == 2 * sizeof(void*));

}  // namespace brellix::runtime
