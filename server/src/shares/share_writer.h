// The share writer: the only code that changes `shares.sqlite`. One
// long-running job on the blocking pool takes requests from an unbounded
// queue, sorts them into a global queue (session removals and admissions)
// and per-session queues, applies them in weighted rounds of one transaction
// each, answers every request on its one-shot reply and, after each commit,
// publishes the visible-share total, the mutation publication word, its own
// per-session totals and notices to the share-count observer.
//
// The first storage failure ends the writer for the rest of the run and
// marks the share runtime unavailable. The cells below are shared with the
// share runtime and the bootstrap and are safe on any thread; each names its
// lock. The writer never holds two of these locks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "runtime/watch.h"
#include "shares/share_error.h"
#include "shares/share_identity.h"
#include "shares/share_requests.h"
#include "shares/share_store.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::shares {

// The visible shares (counted, not duplicate) in the store and the highest
// total ever published. Changed only by the writer, by compare-and-swap.
struct VisibleShares {
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> peak{0};
};

// Odd while a round is being written; otherwise twice the number of requests
// of every committed round. `changes` wakes its receivers each time the
// writer stores an even word at the end of a round.
struct MutationPublication {
  MutationPublication() : changes(runtime::make_watch<std::uint64_t>(0).first) {}
  std::atomic<std::uint64_t> word{0};
  runtime::WatchSender<std::uint64_t> changes;
};

// The writer's availability: 0 to 6 unavailable with that storage class,
// kShareWriterHealthy (7) healthy. Lock: `mutex`, held for one read or one
// change; a change is also sent on `changes`. Changed once, by the writer.
class WriterStateCell {
 public:
  WriterStateCell() : changes_(runtime::make_watch<std::uint8_t>(kShareWriterHealthy).first) {}
  std::uint8_t read() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Sets the class unless the state is already unhealthy.
  void mark_unhealthy(ShareStorageClass storage_class);
  runtime::WatchReceiver<std::uint8_t> subscribe() const { return changes_.subscribe(); }

 private:
  mutable std::mutex mutex_;
  std::uint8_t value_ = kShareWriterHealthy;
  runtime::WatchSender<std::uint8_t> changes_;
};

// The share runtime's registration table: instance -> generation and whether
// it accepts work. Lock: `mutex`, one lookup, insert or removal at a time.
struct ShareRegistrations {
  struct Entry {
    std::uint64_t generation = 0;
    bool accepting = false;
  };
  mutable std::mutex mutex;
  std::unordered_map<ShareInstanceId, Entry, ShareInstanceIdHash> entries;
};

// Current: registered with the same generation and accepting.
bool is_share_session_current(const ShareRegistrations& registrations, const ShareSessionIdentity& identity);

// What the writer tells the channel side after each committed round, on the
// writer's thread, one call at a time. Implementations never throw.
class ShareCountObserver {
 public:
  virtual ~ShareCountObserver() = default;
  virtual void visible_count_changed(const ShareSessionIdentity& identity, std::uint64_t count) = 0;
  virtual void owner_departed(std::string_view owner_key) = 0;
  // True when the notice was queued to the session's user.
  virtual bool notify_rejection(const ShareSessionIdentity& identity, const ShareRejection& rejection) = 0;
};

// Makes the SQLite statement running on the writer's connection fail at
// once, and every later one too: a round's many short statements would
// otherwise let an interrupt fall between two of them. A no-op before the
// connection opens and after it closes. Lock: `mutex_`, around the
// connection pointer.
class ShareInterruptHandle {
 public:
  void interrupt();
  void attach(ShareConnection* connection);
  void detach() { attach(nullptr); }
  bool interrupted() const { return interrupted_.load(); }

 private:
  std::mutex mutex_;
  ShareConnection* connection_ = nullptr;
  std::atomic<bool> interrupted_{false};
};

struct ShareWriterStartReport {
  std::optional<ShareStoreError> failure;
  std::shared_ptr<ShareInterruptHandle> interrupt;
};

// How the writer task ended: success, its error, or an internal fault.
struct ShareWriterEnd {
  enum class Kind : std::uint8_t { Success, Failed, Fault };
  Kind kind = Kind::Success;
  std::optional<ShareStoreError> error;
};

struct ShareWriterStart {
  // The writer publishes its rounds on the store's own word when it has one.
  explicit ShareWriterStart(ShareStore s) : store(std::move(s)) {
    if (auto& shared = store.state().mutation_publication) mutation_publication = shared;
  }

  ShareStore store;
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ShareRegistrations> registrations = std::make_shared<ShareRegistrations>();
  std::shared_ptr<VisibleShares> visible_shares = std::make_shared<VisibleShares>();
  std::shared_ptr<MutationPublication> mutation_publication = std::make_shared<MutationPublication>();
  std::shared_ptr<WriterStateCell> writer_state = std::make_shared<WriterStateCell>();
  std::shared_ptr<ShareLimitCell> share_limits = std::make_shared<ShareLimitCell>();
  std::shared_ptr<ShareCountObserver> observer;
  std::uint64_t round_weight_limit = 1000;
};

struct ShareWriterHandle {
  runtime::UnboundedSender<ShareWriterRequest> requests;
  std::shared_ptr<runtime::OneshotReceiver<ShareWriterEnd>> join;
  std::shared_ptr<ShareInterruptHandle> interrupt;
  std::shared_ptr<std::atomic<bool>> shutdown;
};

// The writer's body: returns when the task ends. Blocks its thread; never
// run it on a thread that drives asynchronous tasks.
std::expected<void, ShareStoreError> run_share_writer(const ShareWriterStart& start,
                                                      runtime::QueueReceiver<ShareWriterRequest>& requests,
                                                      runtime::OneshotSender<ShareWriterStartReport> started);

// Records the class in the store's health (first wins) and sets the writer
// state to the class recorded there, unless it is already unhealthy.
void mark_writer_unhealthy(const ShareWriterStart& start, ShareStorageClass storage_class);

// Starts the writer as a job of the blocking pool and waits for its start
// report, blocking the calling thread: call it on the blocking pool or a
// plain thread, never on a thread that drives asynchronous tasks.
// `requests` is the queue's receiving end; `sender` its sending end, kept in
// the handle.
std::expected<ShareWriterHandle, ShareStoreError> start_share_writer(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, ShareWriterStart start, runtime::QueueReceiver<ShareWriterRequest> requests,
    runtime::UnboundedSender<ShareWriterRequest> sender);

// Sets the shutdown flag, interrupts the running statement, queues a
// Shutdown barrier and waits for the task to end: success, the task's error,
// or WriterTaskFailed for a task that died of a fault or never ran. Blocks
// the calling thread, as start_share_writer does.
std::expected<void, ShareStoreError> stop_share_writer(ShareWriterHandle handle);

// The share epoch of `store`: its writer's publication word, odd while a
// round is being written. None for a store that has no word.
std::optional<std::uint64_t> read_share_epoch(const ShareStore& store);

}  // namespace brellix::shares
