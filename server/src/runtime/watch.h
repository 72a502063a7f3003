// Watch value: one current value that many tasks observe (the shutdown
// signal, a listener's stop signal, a terminal's backpressure signal). Each
// receiver remembers the version it has seen; `changed()` completes when a
// newer value is sent, or reports SenderGone once every sender is destroyed.
// Senders and receivers are copyable handles, usable from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/byte_lock.h"
#include "runtime/select.h"
#include "runtime/waker.h"

namespace brellix::runtime {

enum class WatchError : std::uint8_t { SenderGone };

namespace detail {

// Lock: `mutex` guards everything; wakers are woken under it. `version` and
// `senders` are also readable without it, so that a receiver polling an
// unchanged watch (every wait of every session polls the stop signal) takes
// no lock shared by all of them. Every session keeps one for its close
// signal for as long as it lives: the lock is a byte, held only around
// short steps.
template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  ByteLock mutex;
  T value;
  std::atomic<std::uint64_t> version{0};
  // 32 bits each, so that the two share a word: every terminal keeps one.
  std::atomic<std::uint32_t> senders{1};
  std::uint32_t receivers = 1;
  WakerList wakers;
};

// The standing place of one thread's receivers among the wakers of a watch
// that several receivers share: put among the watch's wakers once, when the
// first receiver on the thread waits, and kept there for as long as the
// watch lives. A receiver joins the hub at its first such wait, which gives
// it a place of its own in the hub, and keeps that place until it goes; each
// wait points the place at the wait's own waker, so a wait arms and disarms
// under the hub's lock (which only the receivers of one thread take, as a
// rule), never under the watch's. A receiver holds only its place's number:
// moving the receiver (a connection's stop signal goes from the listener to
// its session) leaves the hub alone, and joining and leaving cost the same
// however many receivers stand there. Woken under the watch's lock; the
// hub's lock is taken after it, never before.
class WatchHub final : public WakeTarget {
 public:
  using Place = std::uint32_t;

  void wake() noexcept override {
    std::lock_guard lock(lock_);
    for (const Waker& target : places_) {
      if (target) target->wake();
    }
  }
  // A place of the caller's own, pointing at no waker: one a receiver left,
  // or a new one.
  Place join() {
    std::lock_guard lock(lock_);
    if (!free_.empty()) {
      const Place place = free_.back();
      free_.pop_back();
      return place;
    }
    // Room for every place to be left, so that leaving never allocates;
    // grown by doubling, as the places are.
    if (free_.capacity() < places_.size() + 1) free_.reserve(std::max<std::size_t>(2 * free_.capacity(), 16));
    places_.emplace_back();
    return static_cast<Place>(places_.size() - 1);
  }
  // `place` must have been joined, and not left since.
  void leave(Place place) noexcept {
    Waker replaced;
    std::lock_guard lock(lock_);
    replaced = std::move(places_[place]);
    free_.push_back(place);
  }
  // `place` must have been joined, and not left since.
  void point(Place place, Waker target) noexcept {
    Waker replaced;
    std::lock_guard lock(lock_);
    replaced = std::exchange(places_[place], std::move(target));
  }

 private:
  ByteLock lock_;  // guards places_ and free_
  // Unbounded: one entry per receiver of this thread that has waited on the
  // watch and not gone, as the watch's own waker list held one per receiver;
  // each the waker of its receiver's current wait, or none between waits.
  // A place left is taken again by the next receiver to join.
  std::vector<Waker> places_;
  // The places left, never more than places_ holds (its room is kept).
  std::vector<Place> free_;
};

// The hubs the calling thread has made, by the address of their watch's
// state. A hub lives as long as its watch (the watch's waker list is its
// only owner), so an entry whose hub has gone belongs to a watch that has
// gone: it is dropped, and a new watch at the same address gets a new hub.
struct ThreadHub {
  const void* state;
  WatchHub* hub;
  std::weak_ptr<WatchHub> alive;
};

inline std::vector<ThreadHub>& thread_hubs() {
  thread_local std::vector<ThreadHub> hubs;
  return hubs;
}

// The calling thread's hub on `state`, made and put among its wakers now if
// the thread has none yet. The caller holds a handle of the state, which
// keeps the hub too.
template <typename State>
WatchHub& thread_hub_of(State& state) {
  auto& hubs = thread_hubs();
  for (std::size_t i = 0; i < hubs.size();) {
    if (hubs[i].alive.expired()) {
      hubs[i] = std::move(hubs.back());
      hubs.pop_back();
      continue;
    }
    if (hubs[i].state == &state) return *hubs[i].hub;
    ++i;
  }
  auto hub = std::make_shared<WatchHub>();
  {
    std::lock_guard lock(state.mutex);
    state.wakers.add(hub);
  }
  hubs.push_back(ThreadHub{&state, hub.get(), hub});
  return *hub;
}

}  // namespace detail

// `Shared`: other receivers may wait on the same watch (a stop signal),
// so the receiver's waits stand in its thread's hub; without it they stand
// among the watch's own wakers, and the receiver keeps no place for a hub.
template <typename T, bool Shared = true>
class WatchReceiver;
// A receiver of a watch that rarely has another (a terminal's close signal).
template <typename T>
using SoleWatchReceiver = WatchReceiver<T, false>;

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  // A new sender of the watch whose state is `state`, which other senders
  // or a receiver already hold.
  static WatchSender joining(std::shared_ptr<detail::WatchState<T>> state) {
    {
      std::lock_guard lock(state->mutex);
      state->senders.fetch_add(1, std::memory_order_acq_rel);
    }
    return WatchSender(std::move(state));
  }
  WatchSender(const WatchSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->wakers.wake_all();
  }

  // Stores the value and tells every receiver, even when it equals the old one.
  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    state_->version.fetch_add(1, std::memory_order_acq_rel);
    state_->wakers.wake_all();
  }

  // Lets `modify` change the value in place; receivers are told only when it
  // answers true.
  template <typename Modify>
  bool send_if_modified(Modify&& modify) {
    std::lock_guard lock(state_->mutex);
    if (!modify(state_->value)) return false;
    state_->version.fetch_add(1, std::memory_order_acq_rel);
    state_->wakers.wake_all();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // What `read` answers from the current value, under the watch's lock:
  // a part of a large value without a copy of all of it. `read` must not
  // reach this watch again.
  template <typename Read>
  auto read(Read&& read) const {
    std::lock_guard lock(state_->mutex);
    return std::forward<Read>(read)(std::as_const(state_->value));
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  // A sole receiver may take over a sender's count (see keep_sender).
  template <typename, bool>
  friend class WatchReceiver;

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T, bool Shared>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  // A copy has seen what the original has seen.
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  // The hub's place, if any, goes with the receiver: only its number moves.
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)),
        seen_(other.seen_),
        place_(other.place_),
        place_word_(std::exchange(other.place_word_, 0)) {}
  // `other` is a receiver of its own, never this one.
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    this->~WatchReceiver();
    std::construct_at(this, std::move(other));
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    if constexpr (Shared) {
      if (auto* joined = hub()) joined->leave(place_);
    }
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    if (const auto id = waker_id()) state_->wakers.remove(id);
    // The kept sender goes with the receiver, as that sender's own end would.
    if (keeps_sender() && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->wakers.wake_all();
  }

  // Takes over the count of `sender`, a sender of this watch, which is left
  // empty: for as long as this receiver lives the watch keeps a sender, so
  // it never reads as SenderGone, whoever else lets go of theirs. A sole
  // receiver only (a session's close signal, whose session keeps it open),
  // at most once; the mark is a bit of the receiver's own word, so the
  // receiver keeps no sender handle beside it. A copy of the receiver keeps
  // no sender.
  void keep_sender(WatchSender<T>&& sender)
    requires(!Shared)
  {
    if (!sender.state_ || sender.state_ != state_ || keeps_sender()) return;
    std::shared_ptr<detail::WatchState<T>> released = std::move(sender.state_);
    place_word_ |= kKeepsSender;
  }

  // A new sender of this watch.
  WatchSender<T> sender() const { return WatchSender<T>::joining(state_); }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version.load(std::memory_order_relaxed);
    return state_->value;
  }

  // Whether a value newer than the seen one exists; SenderGone once every
  // sender is gone and nothing new is left to see.
  std::expected<bool, WatchError> has_changed() const {
    // Nothing new and a sender left: the usual answer, without the lock (a
    // parking session asks this of the server-wide stop signal).
    if (state_->version.load(std::memory_order_acquire) == seen_ &&
        state_->senders.load(std::memory_order_acquire) != 0) {
      return false;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->version.load(std::memory_order_relaxed) != seen_) return true;
    if (state_->senders.load(std::memory_order_relaxed) == 0) return std::unexpected(WatchError::SenderGone);
    return false;
  }

  // A select source: ready with success when a newer value exists (which it
  // marks seen; read it with borrow), or with SenderGone.
  class Source {
   public:
    explicit Source(WatchReceiver& receiver) : word_(reinterpret_cast<std::uintptr_t>(&receiver)) {}
    Source(Source&& other) noexcept : word_(other.word_) { other.word_ &= ~kArmed; }
    ~Source() { disarm(); }

    std::optional<std::expected<void, WatchError>> try_take() {
      WatchReceiver& receiver = this->receiver();
      auto& state = *receiver.state_;
      std::optional<std::expected<void, WatchError>> item;
      // Nothing new and a sender left: the usual answer, without the lock.
      if (state.version.load(std::memory_order_acquire) == receiver.seen_ &&
          state.senders.load(std::memory_order_acquire) != 0) {
        return item;
      }
      std::lock_guard lock(state.mutex);
      const std::uint64_t version = state.version.load(std::memory_order_relaxed);
      if (version != receiver.seen_) {
        receiver.seen_ = version;
        item.emplace();
      } else if (state.senders.load(std::memory_order_relaxed) == 0) {
        item.emplace(std::unexpect, WatchError::SenderGone);
      }
      return item;
    }
    void arm(const Waker& waker) {
      if (armed()) return;
      word_ |= kArmed;
      receiver().stand_by(waker);
    }
    void disarm() {
      if (!armed()) return;
      word_ &= ~kArmed;
      receiver().step_aside();
    }

   private:
    static constexpr std::uintptr_t kArmed = 1;
    bool armed() const { return (word_ & kArmed) != 0; }
    WatchReceiver& receiver() const { return *reinterpret_cast<WatchReceiver*>(word_ & ~kArmed); }

    // The receiver's address (a receiver is word-aligned) with, in its low
    // bit, whether this source stands by: every parked session keeps two
    // sources, a word each.
    std::uintptr_t word_;
  };
  static_assert(alignof(std::shared_ptr<detail::WatchState<T>>) > 1);

  Source changed_source() { return Source(*this); }

  Awaitable<std::expected<void, WatchError>> changed() { return wait_for(changed_source()); }

 private:
  // A sole receiver (a terminal's close signal), and a receiver of a watch
  // that has no other, puts the wait's waker among the watch's wakers
  // itself: hardly anyone else takes that watch's lock to wait. A receiver
  // of a shared watch (a stop signal) joins its thread's hub on the watch at
  // its first wait, stays joined from then on, and points its place at
  // `waker`.
  void stand_by(const Waker& waker) {
    if constexpr (!Shared) {
      std::lock_guard lock(state_->mutex);
      place_word_ = (static_cast<std::uintptr_t>(state_->wakers.add(waker)) << 1) | (place_word_ & kKeepsSender);
    } else {
      detail::WatchHub* joined = hub();
      if (!joined) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->receivers == 1) {
            place_word_ = static_cast<std::uintptr_t>(state_->wakers.add(waker)) << 1;
            return;
          }
        }
        joined = &detail::thread_hub_of(*state_);
        place_ = joined->join();
        place_word_ = reinterpret_cast<std::uintptr_t>(joined) | 1;
      }
      joined->point(place_, waker);
    }
  }

  // Ends the wait that stand_by began.
  void step_aside() {
    if constexpr (Shared) {
      if (auto* joined = hub()) {
        joined->point(place_, nullptr);
        return;
      }
    }
    std::lock_guard lock(state_->mutex);
    state_->wakers.remove(waker_id());
    place_word_ &= kKeepsSender;
  }

  detail::WatchHub* hub() const {
    if constexpr (!Shared) {
      return nullptr;
    } else {
      return (place_word_ & 1) != 0 ? reinterpret_cast<detail::WatchHub*>(place_word_ & ~std::uintptr_t{1}) : nullptr;
    }
  }
  // The current wait's id among the watch's wakers, 0 for none.
  WakerList::Id waker_id() const {
    if constexpr (!Shared) {
      return place_word_ >> 1;
    } else {
      return (place_word_ & 1) != 0 ? 0 : place_word_ >> 1;
    }
  }
  // A sole receiver's low bit: it holds a sender's count (see keep_sender).
  static constexpr std::uintptr_t kKeepsSender = Shared ? 0 : 1;
  bool keeps_sender() const { return (place_word_ & kKeepsSender) != 0; }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
  // The number of the place this receiver's waits stand in once it has
  // joined a hub; none for a sole receiver, which never joins one.
  struct NoPlace {};
  [[no_unique_address]] std::conditional_t<Shared, detail::WatchHub::Place, NoPlace> place_{};
  // 0 for nothing; a joined hub's address with its low bit set; else the
  // current wait's id among the watch's wakers, shifted up by one (ids
  // start at 1 and stay below 2^63). A sole receiver never joins a hub: its
  // low bit says whether it keeps a sender.
  std::uintptr_t place_word_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return WatchReceiver<T>(state_, state_->version.load(std::memory_order_relaxed));
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace brellix::runtime
