#include "runtime/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/worker_context.h"

namespace brellix::runtime {

namespace {
class DeadlineEntry;
}  // namespace

// The deadlines scheduled on one I/O context: a heap by deadline and one
// Asio timer, set for the earliest deadline it was last given. A deadline
// dropped before it passes only leaves the heap; the timer, when it fires for
// a deadline no longer there, wakes whatever is due and is set again for the
// earliest left. Most deadlines here are dropped long before they pass and
// come in the order they pass, so the timer is set seldom.
// Thread-safety: any thread. `mutex_` guards every member; the wakes of a
// firing are given after it is let go.
class DeadlineTable {
 public:
  explicit DeadlineTable(boost::asio::io_context& context) : timer_(std::in_place, context) {}

  void add(DeadlineEntry& entry);
  void remove(DeadlineEntry& entry);
  // The context shuts down: its timer goes, and no deadline fires from now on.
  void close();

 private:
  static constexpr std::size_t kNotHeld = static_cast<std::size_t>(-1);

  void set_timer(SteadyTime at);  // mutex_ held
  void fired(std::uint64_t setting);
  void place(std::size_t at);  // mutex_ held: moves the entry at `at` to its place
  void take_out(std::size_t at);  // mutex_ held
  void swap_at(std::size_t a, std::size_t b);

  std::mutex mutex_;
  std::vector<DeadlineEntry*> heap_;
  std::optional<boost::asio::steady_timer> timer_;  // none once closed
  std::optional<SteadyTime> set_for_;  // the pending wait's expiry; none when none waits
  std::uint64_t setting_ = 0;  // counts the timer's settings: a firing of an older one is passed over
};

namespace {

// One scheduled wake, held in its table's heap until it fires or the
// registration is dropped.
class DeadlineEntry final : public TimerRegistration::Handle {
 public:
  DeadlineEntry(std::shared_ptr<DeadlineTable> table, SteadyTime deadline, Waker waker)
      : table_(std::move(table)), deadline_(deadline), waker_(std::move(waker)) {
    table_->add(*this);
  }
  ~DeadlineEntry() override { table_->remove(*this); }

 private:
  friend class runtime::DeadlineTable;
  std::shared_ptr<DeadlineTable> table_;
  SteadyTime deadline_;
  Waker waker_;            // guarded by the table's mutex while held
  std::size_t index_ = 0;  // the place in the heap, kNotHeld once out
};

// Keeps a context's table for as long as the context, and closes it at the
// context's shutdown, before the timer's own service goes.
class DeadlineService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit DeadlineService(boost::asio::io_context& context)
      : service(context), table_(std::make_shared<DeadlineTable>(context)) {}
  const std::shared_ptr<DeadlineTable>& table() const { return table_; }

 private:
  void shutdown() override { table_->close(); }
  std::shared_ptr<DeadlineTable> table_;
};

}  // namespace

void DeadlineTable::add(DeadlineEntry& entry) {
  std::lock_guard lock(mutex_);
  entry.index_ = heap_.size();
  heap_.push_back(&entry);
  place(entry.index_);
  if (timer_ && (!set_for_ || entry.deadline_ < *set_for_)) {
    try {
      set_timer(entry.deadline_);
    } catch (...) {
      // The entry is not made: it must not stay in the heap.
      take_out(entry.index_);
      throw;
    }
  }
}

void DeadlineTable::remove(DeadlineEntry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.index_ != kNotHeld) take_out(entry.index_);
}

void DeadlineTable::close() {
  std::lock_guard lock(mutex_);
  timer_.reset();
  set_for_.reset();
}

void DeadlineTable::set_timer(SteadyTime at) {
  const std::uint64_t setting = ++setting_;
  // Setting the expiry ends the wait before it, whose handler then sees
  // the abort.
  set_for_.reset();
  timer_->expires_at(at);
  timer_->async_wait([this, setting](const boost::system::error_code& error) {
    if (!error) fired(setting);
  });
  set_for_ = at;
}

void DeadlineTable::fired(std::uint64_t setting) {
  std::vector<Waker> due;
  {
    std::lock_guard lock(mutex_);
    // A wait that ended just as the timer was set again: the newer one is
    // the one that counts.
    if (setting != setting_ || !timer_) return;
    set_for_.reset();
    const SteadyTime now = std::chrono::steady_clock::now();
    while (!heap_.empty() && heap_.front()->deadline_ <= now) {
      DeadlineEntry& entry = *heap_.front();
      due.push_back(std::move(entry.waker_));
      take_out(0);
    }
    if (!heap_.empty()) set_timer(heap_.front()->deadline_);
  }
  for (const Waker& waker : due) {
    if (waker) waker->wake();
  }
}

void DeadlineTable::swap_at(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->index_ = a;
  heap_[b]->index_ = b;
}

void DeadlineTable::place(std::size_t at) {
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (!(heap_[at]->deadline_ < heap_[parent]->deadline_)) break;
    swap_at(at, parent);
    at = parent;
  }
  for (;;) {
    const std::size_t left = 2 * at + 1;
    if (left >= heap_.size()) break;
    std::size_t earliest = left;
    if (left + 1 < heap_.size() && heap_[left + 1]->deadline_ < heap_[left]->deadline_) earliest = left + 1;
    if (!(heap_[earliest]->deadline_ < heap_[at]->deadline_)) break;
    swap_at(at, earliest);
    at = earliest;
  }
}

void DeadlineTable::take_out(std::size_t at) {
  DeadlineEntry* leaving = heap_[at];
  const std::size_t last = heap_.size() - 1;
  if (at != last) swap_at(at, last);
  heap_.pop_back();
  leaving->index_ = kNotHeld;
  if (at < heap_.size()) place(at);
}

SteadyTime SystemClock::now() const { return std::chrono::steady_clock::now(); }

SystemTime SystemClock::system_now() const { return std::chrono::system_clock::now(); }

namespace {
thread_local boost::asio::io_context* thread_context = nullptr;
}  // namespace

void SystemClock::set_thread_context(boost::asio::io_context* context) { thread_context = context; }

boost::asio::io_context* current_worker_context() { return thread_context; }

SystemClock::SystemClock(std::vector<boost::asio::io_context*> contexts) : contexts_(std::move(contexts)) {
  tables_.reserve(contexts_.size());
  for (auto* context : contexts_) tables_.push_back(boost::asio::use_service<DeadlineService>(*context).table());
}

SystemClock::~SystemClock() = default;

TimerRegistration SystemClock::schedule(SteadyTime deadline, Waker waker) {
  std::size_t at = 0;
  if (thread_context != nullptr && thread_context != contexts_.front()) {
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
      if (contexts_[i] == thread_context) {
        at = i;
        break;
      }
    }
  }
  return TimerRegistration(std::make_unique<DeadlineEntry>(tables_[at], deadline, std::move(waker)));
}

}  // namespace brellix::runtime
