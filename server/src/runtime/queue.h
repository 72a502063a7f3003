// Multi-producer single-consumer queues: request and event queues, each
// terminal's outbound queue (bounded), link and writer queues (unbounded).
//
// Bounded: `try_send` answers Full or Closed without waiting; `reserve()`
// waits for a slot and answers a `SlotPermit` whose `send` never fails; a
// permit dropped unused gives its slot back. Slots are handed to waiting
// reservers in arrival order. Unbounded: `send` fails only when closed.
//
// A receiver may name a direct sink and say when it is idle: while it is
// idle, has nothing queued and no slot is reserved, `try_hand_over` gives an
// item to the sink under the queue's lock instead of queueing it (a session
// writes it to its socket at once, with no wake). Taking an item ends the
// idle state under the same lock, so the sink never runs while the receiver
// holds an item it took, and items keep the order in which they were sent.
//
// The receiver reports Closed once the queue is empty and either it was
// closed or every sender (and every outstanding permit) is gone. Sender
// handles are counted: a copy adds one, destruction removes one. Senders are
// safe on any thread; the single receiver belongs to one task or thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "runtime/byte_lock.h"
#include "runtime/select.h"
#include "runtime/waker.h"

namespace brellix::runtime {

enum class QueueError : std::uint8_t { Full, Empty, Closed };

// What a direct sink did with an item offered to it.
enum class DirectTake : std::uint8_t {
  Refused,        // the item is left as it was, with the sender
  Taken,          // the sink consumed the item
  TakenWithRest,  // the sink consumed it and left in its place an item to queue
};

// The receiver's end of a hand-over; called under the queue's lock, so it
// must not wait, take that queue's lock or send to that queue. It runs on
// the sender's thread.
template <typename T>
class DirectSink {
 public:
  virtual DirectTake take_direct(T& value) = 0;

 protected:
  ~DirectSink() = default;
};

namespace detail {

// The items of a queue, one small node each: no storage while empty, and
// nothing larger than an item's node to allocate per push. A node is
// allocated by the pushing thread and freed by the draining one; at this
// size the allocator takes such a free into the freeing thread's cache or
// the owner's fast bins without the owner's arena lock, where a deque's
// 512-byte blocks (and its map) went back under that lock, which the
// senders then contended for.
// Freed nodes are kept on the freeing thread for its next pushes (NodeCache):
// a channel line queues an item for each of many members in one burst, far
// more than the allocator's per-thread cache holds, and the rest of such a
// burst went through its arena. A worker pushes in bursts and frees as its
// sessions drain, so the kept nodes also ride out the swings between the
// two. A thread keeps at most as many as it has pushed, so that a thread
// that only drains a queue keeps none; what it cannot keep goes, in
// batches, to a spare pool that threads pushing more than they free take
// from. A channel line's sender makes a node for each member while the
// members' threads free them: without the pool every such node came out of
// the allocator on one thread and went back on another, across arenas and
// under their locks, the more so the more threads serve the members.
template <typename T>
class LazyItems {
 public:
  LazyItems() = default;
  LazyItems(LazyItems&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  LazyItems(const LazyItems&) = delete;
  LazyItems& operator=(const LazyItems&) = delete;
  LazyItems& operator=(LazyItems&&) = delete;
  ~LazyItems() {
    while (head_ != nullptr) pop_front();
  }

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  T& front() { return head_->value; }
  void push_back(T&& value) {
    auto* node = ::new (NodeCache::take()) Node{std::move(value), nullptr};
    if (tail_ != nullptr) {
      tail_->next = node;
    } else {
      head_ = node;
    }
    tail_ = node;
    ++size_;
  }
  void pop_front() { free_node(unlink_front()); }
  // Takes every item out, leaving none; they go with the answer.
  LazyItems take_all() { return LazyItems(std::move(*this)); }

 private:
  struct Node {
    T value;
    Node* next;
  };
  // The calling thread's freed nodes, as raw blocks the size of a node, no
  // more than the thread has pushed and never more than kKept; the rest go
  // back to the allocator, as do all of them when the thread ends (a node
  // freed after that goes back at once). A node may be freed on another
  // thread than the one that made it.
  class NodeCache {
   public:
    // 96 KB of nodes a thread: an outbound item's take 1,024.
    static constexpr std::uint32_t kKept =
        static_cast<std::uint32_t>(std::max<std::size_t>(16, (96 << 10) / sizeof(Node)));
    // Nodes a spare batch holds, and the batches the pool holds at most
    // (about 512 KB of outbound items' nodes); a batch beyond them goes back
    // to the allocator.
    static constexpr std::uint32_t kBatch = 64;
    static constexpr std::uint32_t kSpareBatches =
        static_cast<std::uint32_t>(std::max<std::size_t>(4, (512 << 10) / (kBatch * sizeof(Node))));
    static void* take() {
      Kept& kept = kept_;
      if (kept.room < kKept) ++kept.room;
      if (kept.free == nullptr && !refill(kept)) return ::operator new(sizeof(Node));
      --kept.count;
      return std::exchange(kept.free, kept.free->next);
    }
    static void give(void* block) {
      Kept& kept = kept_;
      if (kept.ended) {
        ::operator delete(block, sizeof(Node));
        return;
      }
      if (!kept.drain_armed) {
        kept.drain_armed = true;
        drain_.arm();
      }
      if (kept.count < kept.room) {
        ++kept.count;
        kept.free = ::new (block) Free{kept.free, nullptr};
        return;
      }
      ++kept.spilled;
      kept.spill = ::new (block) Free{kept.spill, nullptr};
      if (kept.spilled == kBatch) hand_over(kept);
    }

   private:
    struct Free {
      Free* next;
      Free* next_batch;  // in the spare pool, the batch after this one
    };
    static_assert(sizeof(Free) <= sizeof(Node) && alignof(Free) <= alignof(Node));
    // Trivial, so that it stays readable while the thread's other objects end.
    struct Kept {
      Free* free = nullptr;
      Free* spill = nullptr;  // the batch being filled for the spare pool
      std::uint32_t count = 0;
      std::uint32_t spilled = 0;
      std::uint32_t room = 0;
      bool ended = false;
      bool drain_armed = false;
    };
    // Whole batches only; never destroyed, so that a thread that ends after
    // the program's statics still finds it.
    struct Spare {
      std::mutex mutex;  // guards batches and held
      Free* batches = nullptr;
      std::uint32_t held = 0;
    };
    static Spare& spare() {
      static Spare* const pool = new Spare;
      return *pool;
    }
    static void release(Free* list) {
      while (list != nullptr) ::operator delete(std::exchange(list, list->next), sizeof(Node));
    }
    static void hand_over(Kept& kept) {
      Free* batch = std::exchange(kept.spill, nullptr);
      kept.spilled = 0;
      {
        Spare& pool = spare();
        std::lock_guard lock(pool.mutex);
        if (pool.held < kSpareBatches) {
          batch->next_batch = pool.batches;
          pool.batches = batch;
          ++pool.held;
          return;
        }
      }
      release(batch);
    }
    // The thread's own batch in the making first, else a spare one; false
    // when there is neither.
    static bool refill(Kept& kept) {
      if (kept.spill != nullptr) {
        kept.free = std::exchange(kept.spill, nullptr);
        kept.count += std::exchange(kept.spilled, 0);
        return true;
      }
      Free* batch = nullptr;
      {
        Spare& pool = spare();
        std::lock_guard lock(pool.mutex);
        if (pool.batches == nullptr) return false;
        batch = std::exchange(pool.batches, pool.batches->next_batch);
        --pool.held;
      }
      if (!kept.drain_armed) {
        kept.drain_armed = true;
        drain_.arm();
      }
      kept.free = batch;
      kept.count += kBatch;
      return true;
    }
    // Made on the thread's first kept node; its end frees them all.
    struct Drain {
      Drain() = default;
      Drain(const Drain&) = delete;
      Drain& operator=(const Drain&) = delete;
      ~Drain() {
        Kept& kept = kept_;
        kept.ended = true;
        release(std::exchange(kept.free, nullptr));
        release(std::exchange(kept.spill, nullptr));
        kept.count = 0;
        kept.spilled = 0;
      }
      void arm() {}
    };
    inline static thread_local Kept kept_{};
    inline static thread_local Drain drain_;
  };
  static void free_node(Node* node) {
    node->~Node();
    NodeCache::give(node);
  }
  Node* unlink_front() {
    Node* node = head_;
    head_ = node->next;
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    return node;
  }
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Lock: `mutex` guards everything but the sender count; wakers are woken
// under it. The sender count is an atomic, so that copying and dropping a
// sender handle (which the registry's readers do for every delivery) takes
// no lock; only the drop of the last one takes it, to wake the receiver. Every
// terminal keeps one of these for as long as it lives, and the lock is held
// only around short steps, hence the one-byte lock beside the flags.
// Slot accounting (bounded): items + reserved <= capacity, where `reserved`
// counts permits held by senders and slots granted to waiting reservers.
// The counts are 32 bits wide and share their words with the lock and the
// flags. A capacity beyond 2^32 - 1 slots (an unbounded queue's) is kept as
// that many, which no queue here comes near holding.
// The mark in a queue's sender count of a receiver that keeps a sender's
// count (QueueReceiver::keep_sender): the count never falls to zero while it
// stands. Senders number fewer than 2^31.
inline constexpr std::uint32_t kReceiverKeepsSender = std::uint32_t{1} << 31;

template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap)
      : capacity(static_cast<std::uint32_t>(std::min<std::size_t>(cap, std::numeric_limits<std::uint32_t>::max()))) {}

  struct Reserver {
    WakerList::Id id;
    Waker waker;
    bool granted = false;
  };

  LazyItems<T> items;
  const std::uint32_t capacity;
  std::uint32_t reserved = 0;
  // With kReceiverKeepsSender set while the receiver keeps a sender's count.
  std::atomic<std::uint32_t> senders{1};
  ByteLock mutex;
  bool receiver_alive = true;
  bool closed = false;
  // Set by the receiver while it waits with nothing in hand; cleared by it,
  // and by every take. The sink outlives its naming (the receiver clears it).
  bool receiver_idle = false;
  DirectSink<T>* sink = nullptr;
  WakerList receiver_wakers;
  // Made for the first reserver to wait and dropped with the last: nobody
  // waits for a slot nearly always, and every terminal keeps a queue. Ids
  // rise along the list (see ReserveSource::arm).
  std::unique_ptr<std::list<Reserver>> reservers;

  bool refusing() const { return closed || !receiver_alive; }
  bool finished() const {
    return items.empty() && reserved == 0 && (closed || senders.load(std::memory_order_acquire) == 0);
  }
  std::size_t free_slots() const { return std::size_t{capacity} - items.size() - reserved; }

  bool has_reservers() const { return reservers && !reservers->empty(); }
  std::list<Reserver>& reserver_list() {
    if (!reservers) reservers = std::make_unique<std::list<Reserver>>();
    return *reservers;
  }
  // Takes the reserver out; the list goes with its last.
  void erase_reserver(typename std::list<Reserver>::iterator it) {
    reservers->erase(it);
    if (reservers->empty()) reservers.reset();
  }

  // Hands free slots to waiting reservers in arrival order.
  void grant_slots() {
    if (!reservers) return;
    for (auto& reserver : *reservers) {
      if (free_slots() == 0) return;
      if (reserver.granted) continue;
      reserver.granted = true;
      ++reserved;
      reserver.waker->wake();
    }
  }

  void release_slot() {
    --reserved;
    grant_slots();
    if (finished()) receiver_wakers.wake_all();
  }

  void push(T&& value) {
    items.push_back(std::move(value));
    receiver_wakers.wake_all();
  }

  void shut() {
    closed = true;
    if (reservers) {
      for (auto& reserver : *reservers) reserver.waker->wake();
    }
    receiver_wakers.wake_all();
  }
};

// Under the state's lock, the two halves of every take. The first answers
// Empty or Closed when nothing is queued, and otherwise ends the receiver's
// idle state; the receiver then moves the first item out, and the second
// frees its node and hands its slot on.
template <typename T>
std::optional<QueueError> begin_take(QueueState<T>& state) {
  if (state.items.empty()) return state.finished() ? QueueError::Closed : QueueError::Empty;
  state.receiver_idle = false;
  return std::nullopt;
}
template <typename T>
void end_take(QueueState<T>& state) {
  state.items.pop_front();
  state.grant_slots();
}

// Under the state's lock: the next item, Empty, or Closed.
template <typename T>
std::expected<T, QueueError> take_queued(QueueState<T>& state) {
  if (auto nothing = begin_take(state)) return std::unexpected(*nothing);
  // The item is moved straight into the answer, and the take ends once the
  // answer is made.
  struct EndAfter {
    QueueState<T>& state;
    ~EndAfter() { end_take(state); }
  } end{state};
  return std::expected<T, QueueError>(std::move(state.items.front()));
}

}  // namespace detail

// One reserved slot of a bounded queue.
template <typename T>
class SlotPermit {
 public:
  explicit SlotPermit(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  SlotPermit(SlotPermit&&) noexcept = default;
  SlotPermit& operator=(SlotPermit&& other) noexcept {
    if (this != &other) {
      give_back();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SlotPermit() { give_back(); }

  // Moves the value into the reserved slot and wakes the receiver. Never
  // fails; when the receiver is already gone the value is dropped.
  void send(T value) && {
    auto state = std::move(state_);
    std::optional<T> discarded;
    std::lock_guard lock(state->mutex);
    --state->reserved;
    if (state->receiver_alive) {
      state->push(std::move(value));
    } else {
      discarded.emplace(std::move(value));
      state->grant_slots();
    }
  }

 private:
  void give_back() {
    auto state = std::move(state_);
    if (!state) return;
    // The lock ends before `state` does: this may be the last owner.
    std::lock_guard lock(state->mutex);
    state->release_slot();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver;

namespace detail {

// Shared by both sender kinds: the counted handle.
template <typename T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  // The copied handle keeps the count above zero while this one is made.
  SenderBase(const SenderBase& other) : state_(other.state_) { state_->senders.fetch_add(1, std::memory_order_relaxed); }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderBase() {
    if (!state_) return;
    if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The last sender: a receiver that saw the count above zero is waiting
    // under a waker it armed under the lock, which this takes after it.
    std::lock_guard lock(state_->mutex);
    if (state_->finished()) state_->receiver_wakers.wake_all();
  }

  // True once the receiver closed the queue or is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->refusing();
  }

  // A handle to `part`, an object that lives exactly as long as this
  // queue's state (one made in the same block), sharing the state's count.
  template <typename U>
  std::shared_ptr<U> share_with_state(U* part) const {
    return std::shared_ptr<U>(state_, part);
  }
  // The queue's state, for its maker to find the block it made it in; null
  // for a handle moved from.
  const QueueState<T>* state() const { return state_.get(); }

 protected:
  friend class runtime::QueueReceiver<T>;
  std::shared_ptr<QueueState<T>> state_;
};

}  // namespace detail

template <typename T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  std::size_t capacity() const { return this->state_->capacity; }

  // Slots taken: queued items plus reserved slots (capacity minus free slots).
  std::size_t occupied_slots() const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->capacity - this->state_->free_slots();
  }

  // Queues the value without waiting. On failure (Full, Closed) the value is
  // left untouched with the caller.
  std::expected<void, QueueError> try_send(T&& value) {
    std::lock_guard lock(this->state_->mutex);
    if (this->state_->refusing()) return std::unexpected(QueueError::Closed);
    if (this->state_->free_slots() == 0) return std::unexpected(QueueError::Full);
    this->state_->push(std::move(value));
    return {};
  }
  std::expected<void, QueueError> try_send(const T& value) {
    T copy(value);
    return try_send(std::move(copy));
  }

  // Queues values from the front of `values` while slots are free, under one
  // lock and with one wake of the receiver, and answers how many it took
  // (the rest are left untouched); Closed when none can be taken any more.
  std::expected<std::size_t, QueueError> try_send_some(std::span<T> values) {
    std::lock_guard lock(this->state_->mutex);
    if (this->state_->refusing()) return std::unexpected(QueueError::Closed);
    const std::size_t taken = std::min(values.size(), this->state_->free_slots());
    for (std::size_t i = 0; i < taken; ++i) this->state_->items.push_back(std::move(values[i]));
    if (taken > 0) this->state_->receiver_wakers.wake_all();
    return taken;
  }

  // Offers the value to the receiver's direct sink: true when the sink took
  // it (what it left in its place is queued and the receiver woken), false
  // when the value is left untouched with the caller, who then sends it as
  // usual. Offered only while the receiver is idle, alive and open, with
  // nothing queued and no slot reserved.
  bool try_hand_over(T& value) {
    auto& state = *this->state_;
    std::lock_guard lock(state.mutex);
    if (state.sink == nullptr || !state.receiver_idle || state.refusing() || !state.items.empty() ||
        state.reserved != 0) {
      return false;
    }
    switch (state.sink->take_direct(value)) {
      case DirectTake::Refused:
        return false;
      case DirectTake::Taken:
        return true;
      case DirectTake::TakenWithRest:
        state.push(std::move(value));
        return true;
    }
    return false;
  }

  // A slot without waiting: Full or Closed otherwise.
  std::expected<SlotPermit<T>, QueueError> try_reserve() {
    std::lock_guard lock(this->state_->mutex);
    if (this->state_->refusing()) return std::unexpected(QueueError::Closed);
    if (this->state_->free_slots() == 0) return std::unexpected(QueueError::Full);
    ++this->state_->reserved;
    return SlotPermit<T>(this->state_);
  }

  // A select source: ready with a permit once a slot is granted, or with
  // Closed. A granted slot that a losing wait did not claim goes to the next
  // reserver.
  class ReserveSource {
   public:
    explicit ReserveSource(BoundedSender& sender) : state_(sender.state_) {}
    ReserveSource(ReserveSource&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, std::nullopt)) {}
    ~ReserveSource() { disarm(); }

    std::optional<std::expected<SlotPermit<T>, QueueError>> try_take() {
      std::lock_guard lock(state_->mutex);
      if (state_->refusing()) return std::expected<SlotPermit<T>, QueueError>(std::unexpect, QueueError::Closed);
      if (!id_) {
        if (state_->has_reservers() || state_->free_slots() == 0) return std::nullopt;
        ++state_->reserved;
        return SlotPermit<T>(state_);
      }
      if (!state_->reservers) return std::nullopt;
      for (auto it = state_->reservers->begin(); it != state_->reservers->end(); ++it) {
        if (it->id != *id_) continue;
        if (!it->granted) return std::nullopt;
        state_->erase_reserver(it);
        id_.reset();
        return SlotPermit<T>(state_);  // the granted slot is already counted
      }
      return std::nullopt;
    }
    void arm(const Waker& waker) {
      if (id_) return;
      std::lock_guard lock(state_->mutex);
      // One above the last id listed is held by no source: a reserver
      // leaves the list only with its own source's id, so a list made anew
      // may start again from 1.
      auto& waiting = state_->reserver_list();
      id_ = waiting.empty() ? WakerList::Id{1} : waiting.back().id + 1;
      waiting.push_back({*id_, waker, false});
      state_->grant_slots();
    }
    void disarm() {
      if (!id_ || !state_) return;
      std::lock_guard lock(state_->mutex);
      if (!state_->reservers) {
        id_.reset();
        return;
      }
      for (auto it = state_->reservers->begin(); it != state_->reservers->end(); ++it) {
        if (it->id != *id_) continue;
        bool granted = it->granted;
        state_->erase_reserver(it);
        if (granted) state_->release_slot();
        break;
      }
      id_.reset();
    }

   private:
    std::shared_ptr<detail::QueueState<T>> state_;
    std::optional<WakerList::Id> id_;
  };

  ReserveSource reserve_source() { return ReserveSource(*this); }

  // Waits for a slot; Closed when the receiver closed the queue or is gone.
  Awaitable<std::expected<SlotPermit<T>, QueueError>> reserve() { return wait_for(reserve_source()); }
};

template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Queues the value; fails only with Closed, leaving the value untouched.
  std::expected<void, QueueError> send(T&& value) {
    std::lock_guard lock(this->state_->mutex);
    if (this->state_->refusing()) return std::unexpected(QueueError::Closed);
    this->state_->push(std::move(value));
    return {};
  }
  std::expected<void, QueueError> send(const T& value) {
    T copy(value);
    return send(std::move(copy));
  }
};

template <typename T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { drop(); }

  // Refuses further sends and reservations; queued items and outstanding
  // permits can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->shut();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Takes over `sender`, a sender of this queue, as a count the receiver
  // holds until it goes: the queue stays open to later senders however many
  // of them come and go, as it would while `sender` lived, and the receiver
  // keeps no handle of its own for it. Once per receiver.
  void keep_sender(BoundedSender<T>&& sender) {
    auto held = std::move(sender.state_);
    if (held != state_) {
      // Another queue's sender (or none) ends as it would have.
      BoundedSender<T> other(std::move(held));
      return;
    }
    // Only the receiver sets and clears the mark; senders only add and take
    // away ones.
    auto& senders = state_->senders;
    if ((senders.load(std::memory_order_relaxed) & detail::kReceiverKeepsSender) != 0) {
      senders.fetch_sub(1, std::memory_order_acq_rel);  // kept already: this one simply ends
      return;
    }
    // The sender's one becomes the mark; `held` goes as a plain handle.
    senders.fetch_add(detail::kReceiverKeepsSender - 1, std::memory_order_acq_rel);
  }
  // A new sender of this queue.
  BoundedSender<T> sender() const {
    state_->senders.fetch_add(1, std::memory_order_relaxed);
    return BoundedSender<T>(state_);
  }

  // Names the sink senders may hand items to (null: none). The receiver
  // clears it before the sink goes away.
  void set_direct_sink(DirectSink<T>* sink) {
    std::lock_guard lock(state_->mutex);
    state_->sink = sink;
    if (sink == nullptr) state_->receiver_idle = false;
  }

  // Idle: the receiver holds nothing it took and writes nothing of its own,
  // so the sink may take items. Once this returns false, no sink call is
  // under way or will start until the receiver is idle again.
  void set_idle(bool idle) {
    std::lock_guard lock(state_->mutex);
    state_->receiver_idle = idle && state_->sink != nullptr;
  }

  // The next item, Empty, or Closed.
  std::expected<T, QueueError> try_receive() {
    std::lock_guard lock(state_->mutex);
    return detail::take_queued(*state_);
  }
  // As `try_receive`, moving the item to the end of `into` (a list the
  // receiver gathers items in, which then grows under the queue's lock).
  template <typename List>
  std::expected<void, QueueError> try_receive_into(List& into) {
    std::lock_guard lock(state_->mutex);
    if (auto nothing = detail::begin_take(*state_)) return std::unexpected(*nothing);
    into.push_back(std::move(state_->items.front()));
    detail::end_take(*state_);
    return {};
  }

  // A select source: ready with the next item, or with Closed.
  using Source = ReceiverSource<detail::QueueState<T>, T, QueueError, QueueError::Empty, &detail::take_queued<T>>;
  Source source() { return Source(*state_); }
  // As BoundedSender::state.
  const detail::QueueState<T>* state() const { return state_.get(); }

  Awaitable<std::expected<T, QueueError>> receive() { return wait_for(source()); }

  // For plain threads only (named writer threads, blocking-pool jobs).
  std::expected<T, QueueError> blocking_receive() { return blocking_wait_for(source()); }
  // As `blocking_receive`, answering Empty once `timeout` has passed with
  // nothing sent.
  std::expected<T, QueueError> blocking_receive_for(std::chrono::steady_clock::duration timeout) {
    auto item = blocking_wait_for(source(), timeout);
    if (!item) return std::unexpected(QueueError::Empty);
    return std::move(*item);
  }

 private:
  void drop() {
    if (!state_) return;
    std::optional<detail::LazyItems<T>> discarded;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->sink = nullptr;
      state_->receiver_idle = false;
      discarded.emplace(state_->items.take_all());
      state_->shut();
      state_->senders.fetch_and(~detail::kReceiverKeepsSender, std::memory_order_acq_rel);
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A bounded queue; a capacity of 0 is taken as 1.
template <typename T>
std::pair<BoundedSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(state), QueueReceiver<T>(state)};
}

template <typename T>
std::pair<UnboundedSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  auto state = std::make_shared<detail::QueueState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace brellix::runtime
