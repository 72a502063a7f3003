// The share runtime: between the sessions of logged-in clients and the share
// writer. It registers each session's share identity when the session first
// shares, collects the session's share-list changes in a spool that is
// flushed once the list has been quiet for the settle delay (an admission under the caps, then the rows
// in slices), submits writer requests only while the writer is healthy and
// the session current, answers totals, lets callers wait for a flush or for
// the spool to settle, and removes a session's shares when it ends.
//
// Callers run on the asynchronous runtime's workers; nothing here blocks on
// the database. The asynchronous operations read the handle they are given
// only until their first wait: it must live until they are first awaited.
// Locks, each held briefly: the registration table, the writer state, and
// each spool's mutex (taken before the spool's watch values).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "runtime/watch.h"
#include "shares/share_requests.h"
#include "shares/share_writer.h"

namespace brellix::shares {

struct SpoolProgress {
  std::optional<std::string> last_error;  // identifier of the newest failed admission
  std::uint64_t requested = 0;            // number of the last flush started
  std::uint64_t completed = 0;            // highest flush whose admission has finished
  bool pending = false;                   // entries wait in the spool
  bool flushing = false;                  // a flush task runs
};

// One per spooled session. Lock: `mutex` guards the fields below it; the
// watch values are changed with it held and read without it.
struct ShareSpool {
  ShareSpool(std::chrono::seconds delay, std::size_t slice)
      : flush_delay(delay),
        slice_size(slice == 0 ? 1 : slice),
        progress(runtime::make_watch<SpoolProgress>({}).first) {}

  const std::chrono::seconds flush_delay;
  const std::size_t slice_size;

  std::mutex mutex;
  std::vector<SpoolEntry> entries;
  runtime::SteadyTime last_change{};
  bool timer_scheduled = false;
  bool flush_running = false;
  bool flush_again = false;

  runtime::WatchSender<SpoolProgress> progress;
};

// The shared part of the runtime that every registration copies.
struct ShareRuntime {
  runtime::UnboundedSender<ShareWriterRequest> requests;
  std::shared_ptr<WriterStateCell> writer_state;
  std::shared_ptr<ShareRegistrations> registrations;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::uint64_t spool_slice = 500;
  boost::asio::any_io_executor executor;  // flush, timer and follow-up tasks
  runtime::Clock* clock = nullptr;        // outlives the runtime and its tasks
};

// A flush delay that may be unset, kept in the count's own 8 bytes (an
// optional takes 16): unset is the least count, which no delay has.
class MaybeFlushDelay {
 public:
  MaybeFlushDelay() = default;
  MaybeFlushDelay& operator=(std::optional<std::chrono::seconds> delay) {
    count_ = delay ? delay->count() : kNone;
    return *this;
  }
  explicit operator bool() const { return count_ != kNone; }
  // Only when set.
  std::chrono::seconds operator*() const { return std::chrono::seconds(count_); }

 private:
  static constexpr std::chrono::seconds::rep kNone = std::numeric_limits<std::chrono::seconds::rep>::min();
  std::chrono::seconds::rep count_ = kNone;
};

// What the flush, timer and follow-up tasks share with the session handle.
// Every logged-in session keeps one: the flush permission and whether the
// handle's registration was taken share the spool pointer's word, so that
// the core stays within the allocator's 112-byte size and the handle holds
// the pointer alone.
struct ShareSessionCore {
  std::shared_ptr<ShareRuntime> runtime;
  // The owner's key text, kept in the core's own block. Each request to
  // the writer gets its own OwnerKey made from it, so that what waits in
  // the writer's queue holds no part of the core (nor, through it, the
  // share runtime) at shutdown.
  std::string owner;
  ShareSessionIdentity identity;
  // Set for a session that spools its changes; its spool is made by the
  // first call that needs one, so a session that never shares holds none.
  MaybeFlushDelay flush_delay;

  ShareSessionCore() = default;
  ShareSessionCore(const ShareSessionCore&) = delete;
  ShareSessionCore& operator=(const ShareSessionCore&) = delete;
  ~ShareSessionCore();

  // The spool, or null while none was made (always, without a delay).
  ShareSpool* made_spool() const {
    return reinterpret_cast<ShareSpool*>(spool_word_.load(std::memory_order_acquire) & ~kFlagBits);
  }
  // The spool, made now if none was yet; null without a delay. Once made it
  // lives as long as the core.
  ShareSpool* spool();

  // False while a pause holds the spool timer back (see
  // pause_spool_flushing). Kept here rather than in the spool, so that a
  // login's pause makes no spool for a session that never shares. Set
  // before the spool's mutex is taken, read by the timer under it.
  bool flush_allowed() const { return (spool_word_.load(std::memory_order_acquire) & kFlushPaused) == 0; }
  void allow_flush(bool allowed) {
    if (allowed) {
      spool_word_.fetch_and(~kFlushPaused, std::memory_order_acq_rel);
    } else {
      spool_word_.fetch_or(kFlushPaused, std::memory_order_acq_rel);
    }
  }

  // Whether the handle still owes the release of its registration; the
  // handle's own (see ShareSessionHandle).
  bool registration_owed() const { return (spool_word_.load(std::memory_order_acquire) & kRegistrationTaken) == 0; }
  // Marks the registration taken; answers whether it was still owed.
  bool take_registration() {
    return (spool_word_.fetch_or(kRegistrationTaken, std::memory_order_acq_rel) & kRegistrationTaken) == 0;
  }

 private:
  // The spool's address, owned by the core once set (set once), with the
  // flush pause and the taken registration in its lowest bits (a spool is
  // aligned as a pointer). A
  // plain atomic word rather than an atomic shared_ptr: nothing shares the
  // spool beyond the core, and libstdc++'s atomic shared_ptr releases its
  // internal lock after a load with relaxed order, which ThreadSanitizer
  // reports against the next store.
  static constexpr std::uintptr_t kFlushPaused = 1;
  static constexpr std::uintptr_t kRegistrationTaken = 2;
  static constexpr std::uintptr_t kFlagBits = kFlushPaused | kRegistrationTaken;
  std::atomic<std::uintptr_t> spool_word_{0};
};
static_assert(alignof(ShareSpool) >= 4, "the core keeps two flags in its spool's lowest address bits");
// With its shared count beside it, the block stays within 112 bytes.
static_assert(sizeof(ShareSessionCore) <= 11 * sizeof(void*));

// Kept by the session's command runtime for the life of the session.
// Dropping it while still registered removes the session's shares without
// anyone waiting for the outcome. Move-only; a handle moved from is not
// registered. Whether it is registered is kept in its core, which no other
// handle holds.
class ShareSessionHandle {
 public:
  explicit ShareSessionHandle(std::shared_ptr<ShareSessionCore> core) : core_(std::move(core)) {}
  ShareSessionHandle(ShareSessionHandle&& other) noexcept : core_(std::move(other.core_)) {}
  ShareSessionHandle& operator=(ShareSessionHandle&&) = delete;
  ~ShareSessionHandle();

  const std::shared_ptr<ShareSessionCore>& core() const { return core_; }
  const ShareSessionIdentity& identity() const { return core_->identity; }
  bool registered() const { return core_ && core_->registration_owed(); }
  // Clears `registered`; answers whether it was set.
  bool take_registration() { return core_ && core_->take_registration(); }

 private:
  std::shared_ptr<ShareSessionCore> core_;
};

// A share-list change: one file added, a batch added, one file removed by
// name, or every file removed.
struct AddSharedFile {
  SpoolAdd file;
};
struct AddSharedFiles {
  std::vector<SpoolAdd> files;
};
struct RemoveSharedFile {
  std::string filename;
};
struct RemoveAllSharedFiles {};
using ShareListChange = std::variant<AddSharedFile, AddSharedFiles, RemoveSharedFile, RemoveAllSharedFiles>;

// Whether a file's values can be kept by the store: a size from 0, MP3
// attributes within the signed 32-bit range, a media kind 0 to 6 and a
// UTF-8 name.
bool share_entry_is_storable(const SpoolAdd& file);

// Registration and the table. Checking answers what registering would
// answer now (a writer that failed or stopped taking requests, a generation
// no newer than the one registered) and registers nothing.
std::expected<void, ShareStoreError> check_share_registration(const ShareRuntime& runtime,
                                                              const ShareSessionIdentity& identity);
std::expected<ShareSessionHandle, ShareStoreError> register_share_session(
    const std::shared_ptr<ShareRuntime>& runtime, const ShareSessionIdentity& identity,
    std::optional<std::chrono::seconds> flush_delay, std::string owner_key);
std::expected<void, ShareStoreError> register_share_generation(ShareRegistrations& registrations,
                                                               const ShareSessionIdentity& identity);
bool forget_share_session(ShareRegistrations& registrations, const ShareSessionIdentity& identity);

// Submission.
bool share_writer_is_healthy(const ShareRuntime& runtime);
std::expected<void, ShareStoreError> check_share_submit(const ShareRuntime& runtime,
                                                        const ShareSessionIdentity& identity);
std::expected<runtime::OneshotReceiver<ShareWriterReply>, ShareStoreError> submit_share_session_removal(
    const ShareRuntime& runtime, const ShareSessionIdentity& identity, OwnerKey owner);
std::expected<runtime::OneshotReceiver<ShareWriterReply>, ShareStoreError> submit_spool_admission(
    const ShareRuntime& runtime, const ShareSessionIdentity& identity, OwnerKey owner, SpoolEntries entries);
std::expected<runtime::OneshotReceiver<ShareWriterReply>, ShareStoreError> submit_spool_write(
    const ShareRuntime& runtime, const ShareSessionIdentity& identity, OwnerKey owner, SpoolEntries entries,
    std::size_t start, std::size_t end);
// Applied is success; Stale SessionStale; Failed its Storage error; a reply
// dropped unanswered WriterQueueClosed.
std::expected<void, ShareStoreError> writer_reply_result(
    const std::expected<ShareWriterReply, runtime::OneshotError>& reply);

// kept alive by: the session, which owns its share handle and awaits this call
runtime::Awaitable<std::expected<ShareTotals, ShareStoreError>> read_share_totals(const ShareSessionHandle& handle);

// The hash extension's root requests of one session, each one writer round.
// Attaching answers one code per item (0 attached, 1 no share of that name,
// 2 another size); picking answers the rooted share at `seed` modulo their
// count, none without one; a failed proof's report clears the root and
// answers how many shares held it.
runtime::Awaitable<std::expected<std::vector<std::uint8_t>, ShareStoreError>> attach_share_roots(
    // kept alive by: the session, which owns its share handle and awaits this call
    const ShareSessionHandle& handle, std::vector<AttachItem> items);
runtime::Awaitable<std::expected<std::optional<PickedRoot>, ShareStoreError>> pick_share_root(
    // kept alive by: the session, which owns its share handle and awaits this call
    const ShareSessionHandle& handle, std::uint64_t seed);
runtime::Awaitable<std::expected<std::uint64_t, ShareStoreError>> report_hash_proof_failure(
    // kept alive by: the session, which owns its share handle and awaits this call
    const ShareSessionHandle& handle, ShareRoot root, std::uint8_t result_code);

// The spool. Appending checks the writer and the session first, refuses a
// change whose values the store cannot keep (InvalidEntry) and, for a session
// registered without a spool, answers FeatureUnavailable.
std::expected<void, ShareStoreError> append_to_spool(const ShareSessionHandle& handle, ShareListChange change);
// Starts a flush (or marks one to follow the running one) and answers the
// number of the flush that carries what waits now, for `await_spool_flush`.
std::uint64_t request_spool_flush(const ShareSessionHandle& handle);
void resume_spool_flushing(const std::shared_ptr<ShareSessionCore>& core);
// Drops what waits in the spool; answers whether the spool ever started a
// flush.
bool drain_share_session_pending(const std::shared_ptr<ShareSessionCore>& core);

// Holds the spool timer back from flushing until dropped; dropping it
// resumes flushing and starts a flush.
class SpoolPauseGuard {
 public:
  explicit SpoolPauseGuard(std::shared_ptr<ShareSessionCore> core) : core_(std::move(core)) {}
  SpoolPauseGuard(SpoolPauseGuard&&) noexcept = default;
  SpoolPauseGuard& operator=(SpoolPauseGuard&&) = delete;
  ~SpoolPauseGuard() {
    if (core_) resume_spool_flushing(core_);
  }

 private:
  std::shared_ptr<ShareSessionCore> core_;
};
SpoolPauseGuard pause_spool_flushing(const ShareSessionHandle& handle);

// Waits until flush `number` has finished its admission: nothing, or an
// error identifier (the newest failure, even of an earlier flush;
// "share-spool-closed" when the spool is gone). By then every write of that
// flush is in the writer's queue, so a totals or root request of the session
// sent after this wait is applied after the flush's rows.
// kept alive by: the session, which owns its share handle and awaits this call
runtime::Awaitable<std::optional<std::string>> await_spool_flush(const ShareSessionHandle& handle,
                                                                 std::uint64_t number);
// Starts a flush of what waits and waits until every flush that carries a
// change appended before this call has ended: its rows committed by the
// writer, or its failure in. A reader of the store on another connection
// (the session's own browse) then finds every such change. Answers the
// newest failure identifier, if any ("share-spool-closed" when the spool is
// gone).
// kept alive by: the session, which owns its share handle and awaits this call
runtime::Awaitable<std::optional<std::string>> await_spool_written(const ShareSessionHandle& handle);
// Waits until no entries wait and no flush runs, flushing once if entries
// wait; answers the newest failure identifier, if any.
// kept alive by: the session, which owns its share handle and awaits this call
runtime::Awaitable<std::optional<std::string>> await_spool_settled(const ShareSessionHandle& handle);

// The force-enter settle step: await_spool_settled under a time limit; a
// timeout writes "BRELLIX_FORCE_ENTER_DEGRADED share-settle-timeout" and
// answers nothing.
// kept alive by: the session, which owns its share handle and awaits this call
runtime::Awaitable<std::optional<std::string>> force_enter_settle_step(const ShareSessionHandle& handle,
                                                                       // kept alive by: the scheduler or the test that owns the clock
                                                                       runtime::Clock& clock,
                                                                       std::chrono::nanoseconds limit);

// Logout: forgets the session, drains its spool and, unless the writer is
// shutting down or the spool never started a flush (nothing of the session
// can be stored), sends the removal and starts a task that logs a failed one
// (one the writer dropped as it stopped with the run is not: the store goes
// with it).
enum class ReleaseOutcome : std::uint8_t { NothingDone, RemovalStarted };
struct ReleaseStarted {
  ReleaseOutcome outcome = ReleaseOutcome::NothingDone;
};
std::expected<ReleaseStarted, ShareStoreError> release_session_shares(ShareSessionHandle& handle);

// The pieces the flush task uses (exposed for tests).
void spawn_spool_flush(const std::shared_ptr<ShareSessionCore>& core, std::unique_lock<std::mutex>& held);
void finish_spool_flush(const std::shared_ptr<ShareSessionCore>& core, SpoolEntries entries,
                        const std::expected<void, ShareStoreError>& outcome);

}  // namespace brellix::shares
