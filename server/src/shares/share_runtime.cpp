#include "shares/share_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <string>

#include "observability/event_line.h"
#include "runtime/timer.h"
#include "support/unicode.h"

namespace brellix::shares {
namespace {

using runtime::Awaitable;
using Reply = ShareWriterReply;

constexpr std::uint32_t kMaxMp3Attribute = 2147483647;

// Flush, timer and follow-up tasks end here: a fault that escapes one (an
// allocation failure) is reported and goes no further.
void spawn(const ShareRuntime& runtime, Awaitable<void> task) {
  auto completion = [](std::exception_ptr failure) {
    if (failure) {
      observability::write_event_line("BRELLIX_SHARE_RUNTIME_WORKER_FAILED error_id={}",
                                      share_error_id(ShareStoreError::of(ShareStoreErrorKind::WriterTaskFailed)));
    }
  };
  // Posted, never started inline: callers spawn while holding a spool's
  // mutex, which the task takes first, and a spawn from a worker thread of
  // the same executor would otherwise run the task at once on that thread.
  auto strand = boost::asio::make_strand(runtime.executor);
  boost::asio::post(strand, [strand, task = std::move(task), completion]() mutable {
    boost::asio::co_spawn(strand, std::move(task), std::move(completion));
  });
}

std::expected<runtime::OneshotReceiver<Reply>, ShareStoreError> send_request(const ShareRuntime& runtime,
                                                                            ShareWriterBody body) {
  auto [reply, receiver] = runtime::make_oneshot<Reply>();
  ShareWriterRequest request{std::move(reply), std::move(body)};
  auto sender = runtime.requests;
  if (!sender.send(std::move(request))) {
    return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::WriterQueueClosed));
  }
  return std::move(receiver);
}

std::expected<void, ShareStoreError> writer_available(const ShareRuntime& runtime) {
  if (auto failed = storage_class_from_byte(runtime.writer_state->read())) {
    return std::unexpected(ShareStoreError::storage("submit-unhealthy", *failed));
  }
  return {};
}

void publish_progress(ShareSpool& spool, const auto& change) {
  spool.progress.send_if_modified([&](SpoolProgress& progress) {
    change(progress);
    return true;
  });
}

void record_spool_outcome(ShareSpool& spool, std::uint64_t number, const std::expected<void, ShareStoreError>& outcome) {
  publish_progress(spool, [&](SpoolProgress& progress) {
    progress.completed = std::max(progress.completed, number);
    if (!outcome && outcome.error().kind != ShareStoreErrorKind::SessionStale) {
      progress.last_error = std::string(share_error_id(outcome.error()));
    }
  });
}

Awaitable<void> run_spool_timer_task(std::shared_ptr<ShareSessionCore> core);

void start_timer(const std::shared_ptr<ShareSessionCore>& core) { spawn(*core->runtime, run_spool_timer_task(core)); }

Awaitable<void> run_spool_flush_task(std::shared_ptr<ShareSessionCore> core, SpoolEntries entries,
                                     std::uint64_t number) {
  const ShareRuntime& runtime = *core->runtime;
  std::expected<void, ShareStoreError> outcome;
  // One owner handle for the flush's requests, which may outlive the core.
  const OwnerKey owner = make_owner_key(core->owner);
  auto admission = submit_spool_admission(runtime, core->identity, owner, entries);
  if (!admission) {
    outcome = std::unexpected(admission.error());
  } else {
    auto reply = co_await admission->receive();
    outcome = writer_reply_result(reply);
  }
  std::vector<runtime::OneshotReceiver<Reply>> writes;
  const std::expected<void, ShareStoreError> admitted = outcome;
  if (outcome) {
    const std::size_t count = entries->size();
    const std::size_t slice = core->made_spool()->slice_size;
    for (std::size_t start = 0; start < count && outcome; start += slice) {
      auto write = submit_spool_write(runtime, core->identity, owner, entries, start, std::min(count, start + slice));
      if (write) {
        writes.push_back(std::move(*write));
      } else {
        outcome = std::unexpected(write.error());
      }
    }
  }
  // Published only once every slice is queued: a waiter's next request to
  // the writer (an attach, a totals read) then queues behind the slices in
  // the session's own queue, which the writer takes in the order sent.
  record_spool_outcome(*core->made_spool(), number, admitted);
  for (auto& write : writes) {
    auto reply = co_await write.receive();
    auto result = writer_reply_result(reply);
    if (outcome && !result) outcome = std::move(result);
  }
  finish_spool_flush(core, std::move(entries), outcome);
}

Awaitable<void> run_spool_timer_task(std::shared_ptr<ShareSessionCore> core) {
  ShareSpool& spool = *core->made_spool();
  runtime::Clock& clock = *core->runtime->clock;
  bool done = false;
  while (!done) {
    std::optional<runtime::SteadyTime> wait_until;
    {
      std::unique_lock lock(spool.mutex);
      if (spool.entries.empty()) {
        spool.timer_scheduled = false;
        done = true;
      } else {
        const runtime::SteadyTime due = spool.last_change + spool.flush_delay;
        if (clock.now() < due) {
          wait_until = due;
        } else {
          spool.timer_scheduled = false;
          if (core->flush_allowed()) spawn_spool_flush(core, lock);
          done = true;
        }
      }
    }
    if (wait_until) co_await runtime::sleep_until(clock, *wait_until);
  }
}

// Whether a writer request failed only because the writer stopped with the
// run: its queue closed or its reply dropped while the stop flag is set and
// the writer never failed. The store closes right after and the next run
// opens a fresh one, so what such a request would have written has nobody
// left to read it: no failure to report. A writer that failed drops its
// queue too, and that drop is one.
bool closed_by_writer_stop(const ShareStoreError& error, const std::shared_ptr<std::atomic<bool>>& shutdown,
                           const WriterStateCell& writer_state) {
  return error.kind == ShareStoreErrorKind::WriterQueueClosed && shutdown && shutdown->load() &&
         writer_state.read() >= kShareWriterHealthy;
}

// Holds the writer's stop flag and state, not the share runtime: a task
// still waiting here at shutdown keeps no sender of the writer's queue.
Awaitable<void> run_share_removal_follow_up(runtime::OneshotReceiver<Reply> receiver,
                                            std::shared_ptr<std::atomic<bool>> shutdown,
                                            std::shared_ptr<WriterStateCell> writer_state) {
  auto reply = co_await receiver.receive();
  auto result = writer_reply_result(reply);
  if (!result && !closed_by_writer_stop(result.error(), shutdown, *writer_state)) {
    observability::write_event_line("BRELLIX_SHARE_SESSION_CLEANUP_FAILED error_id={}", share_error_id(result.error()));
  }
}

std::vector<SpoolEntry> entries_of(ShareListChange change) {
  std::vector<SpoolEntry> out;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AddSharedFile>) {
          out.emplace_back(std::move(c.file));
        } else if constexpr (std::is_same_v<C, AddSharedFiles>) {
          out.reserve(c.files.size());
          for (auto& file : c.files) out.emplace_back(std::move(file));
        } else if constexpr (std::is_same_v<C, RemoveSharedFile>) {
          out.emplace_back(SpoolRemove{std::move(c.filename)});
        } else {
          out.emplace_back(SpoolRemoveAll{});
        }
      },
      change);
  return out;
}

bool change_is_storable(const ShareListChange& change) {
  if (const auto* one = std::get_if<AddSharedFile>(&change)) return share_entry_is_storable(one->file);
  if (const auto* many = std::get_if<AddSharedFiles>(&change)) {
    for (const auto& file : many->files) {
      if (!share_entry_is_storable(file)) return false;
    }
  }
  return true;
}

// Forgets, drains and sends the removal; the common part of a logout and of
// an abandoned handle. A session whose spool never started a flush sent the
// writer nothing that stores a row (the root and totals requests only read
// or change rows of files it shares), and a flush started from now on finds
// the session forgotten: its removal would change nothing and is not sent.
std::expected<std::optional<runtime::OneshotReceiver<Reply>>, ShareStoreError> begin_release(
    const std::shared_ptr<ShareSessionCore>& core) {
  (void)forget_share_session(*core->runtime->registrations, core->identity);
  const bool flushed = drain_share_session_pending(core);
  if (!flushed || (core->runtime->shutdown && core->runtime->shutdown->load())) {
    return std::optional<runtime::OneshotReceiver<Reply>>();
  }
  auto submitted = submit_share_session_removal(*core->runtime, core->identity, make_owner_key(core->owner));
  if (!submitted) return std::unexpected(submitted.error());
  return std::optional<runtime::OneshotReceiver<Reply>>(std::move(*submitted));
}

}  // namespace

ShareSessionHandle::~ShareSessionHandle() {
  if (!core_ || !take_registration()) return;
  auto started = begin_release(core_);
  if (!started) {
    observability::write_event_line("BRELLIX_SHARE_ABANDONED_CLEANUP_FAILED error_id={}",
                                    share_error_id(started.error()));
  }
}

bool share_entry_is_storable(const SpoolAdd& file) {
  if (file.size < 0 || !support::is_valid_utf8(file.filename)) return false;
  if (const auto* mp3 = std::get_if<Mp3Attributes>(&file.media)) {
    return mp3->bitrate <= kMaxMp3Attribute && mp3->frequency <= kMaxMp3Attribute && mp3->duration <= kMaxMp3Attribute;
  }
  return std::get<MediaKind>(file.media).kind <= 6;
}

namespace {

// Whether the instance is registered at this generation or a later one.
// Lock: the table's mutex, held by the caller.
bool generation_taken(const ShareRegistrations& registrations, const ShareSessionIdentity& identity) {
  auto it = registrations.entries.find(identity.instance);
  return it != registrations.entries.end() && it->second.generation >= identity.generation;
}

}  // namespace

std::expected<void, ShareStoreError> register_share_generation(ShareRegistrations& registrations,
                                                               const ShareSessionIdentity& identity) {
  std::lock_guard lock(registrations.mutex);
  if (generation_taken(registrations, identity)) {
    return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::SessionStale));
  }
  registrations.entries[identity.instance] = ShareRegistrations::Entry{identity.generation, true};
  return {};
}

bool forget_share_session(ShareRegistrations& registrations, const ShareSessionIdentity& identity) {
  std::lock_guard lock(registrations.mutex);
  auto it = registrations.entries.find(identity.instance);
  if (it == registrations.entries.end() || it->second.generation != identity.generation || !it->second.accepting) {
    return false;
  }
  registrations.entries.erase(it);
  return true;
}

ShareSessionCore::~ShareSessionCore() { delete made_spool(); }

ShareSpool* ShareSessionCore::spool() {
  if (ShareSpool* current = made_spool(); current || !flush_delay) return current;
  auto made = std::make_unique<ShareSpool>(*flush_delay, runtime->spool_slice);
  const auto made_word = reinterpret_cast<std::uintptr_t>(made.get());
  std::uintptr_t seen = spool_word_.load(std::memory_order_acquire);
  // A spool made at the same time elsewhere wins; a pause, a resume or the
  // registration's release meanwhile only changes a flag, which the spool's
  // word keeps.
  while ((seen & ~kFlagBits) == 0) {
    if (spool_word_.compare_exchange_weak(seen, made_word | (seen & kFlagBits), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      return made.release();
    }
  }
  return reinterpret_cast<ShareSpool*>(seen & ~kFlagBits);
}

std::expected<void, ShareStoreError> check_share_registration(const ShareRuntime& runtime,
                                                              const ShareSessionIdentity& identity) {
  if (storage_class_from_byte(runtime.writer_state->read())) {
    return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::WriterTaskFailed));
  }
  if (runtime.requests.is_closed()) return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::WriterQueueClosed));
  std::lock_guard lock(runtime.registrations->mutex);
  if (generation_taken(*runtime.registrations, identity)) {
    return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::SessionStale));
  }
  return {};
}

std::expected<ShareSessionHandle, ShareStoreError> register_share_session(
    const std::shared_ptr<ShareRuntime>& runtime, const ShareSessionIdentity& identity,
    std::optional<std::chrono::seconds> flush_delay, std::string owner_key) {
  if (auto ok = check_share_registration(*runtime, identity); !ok) return std::unexpected(ok.error());
  // Checked again with the insertion, under the table's lock: another
  // registration may have come in between.
  if (auto ok = register_share_generation(*runtime->registrations, identity); !ok) return std::unexpected(ok.error());
  auto core = std::make_shared<ShareSessionCore>();
  core->runtime = runtime;
  core->owner = std::move(owner_key);
  core->identity = identity;
  core->flush_delay = flush_delay;
  return ShareSessionHandle(std::move(core));
}

bool share_writer_is_healthy(const ShareRuntime& runtime) {
  return runtime.writer_state->read() >= kShareWriterHealthy;
}

std::expected<void, ShareStoreError> check_share_submit(const ShareRuntime& runtime,
                                                        const ShareSessionIdentity& identity) {
  if (auto ok = writer_available(runtime); !ok) return ok;
  if (!is_share_session_current(*runtime.registrations, identity)) {
    return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::SessionStale));
  }
  return {};
}

std::expected<runtime::OneshotReceiver<Reply>, ShareStoreError> submit_share_session_removal(
    const ShareRuntime& runtime, const ShareSessionIdentity& identity, OwnerKey owner) {
  return send_request(runtime, RemoveSessionRequest{identity, std::move(owner)});
}

std::expected<runtime::OneshotReceiver<Reply>, ShareStoreError> submit_spool_admission(
    const ShareRuntime& runtime, const ShareSessionIdentity& identity, OwnerKey owner, SpoolEntries entries) {
  if (auto ok = check_share_submit(runtime, identity); !ok) return std::unexpected(ok.error());
  return send_request(runtime, AdmitSpoolRequest{identity, std::move(owner), std::move(entries)});
}

std::expected<runtime::OneshotReceiver<Reply>, ShareStoreError> submit_spool_write(
    const ShareRuntime& runtime, const ShareSessionIdentity& identity, OwnerKey owner, SpoolEntries entries,
    std::size_t start, std::size_t end) {
  if (auto ok = check_share_submit(runtime, identity); !ok) return std::unexpected(ok.error());
  return send_request(runtime, WriteSpoolRequest{identity, std::move(owner), std::move(entries), start, end});
}

std::expected<void, ShareStoreError> writer_reply_result(
    const std::expected<ShareWriterReply, runtime::OneshotError>& reply) {
  if (!reply) return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::WriterQueueClosed));
  switch (reply->kind) {
    case Reply::Kind::Applied:
      return {};
    case Reply::Kind::Stale:
      return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::SessionStale));
    case Reply::Kind::Failed:
      return std::unexpected(ShareStoreError::storage(reply->step, reply->storage_class));
  }
  return {};
}

namespace {

// One writer round whose apply step fills `slot`; `missing`, a static step
// word, names the fault of an applied round that left it empty.
template <typename T>
Awaitable<std::expected<T, ShareStoreError>> ask_writer(std::shared_ptr<ShareSessionCore> core, ShareWriterBody body,
                                                         SharedSlot<T> slot, std::string_view missing) {
  std::expected<T, ShareStoreError> result(std::unexpect, ShareStoreError::of(ShareStoreErrorKind::WriterQueueClosed));
  std::expected<runtime::OneshotReceiver<Reply>, ShareStoreError> sent(std::unexpect, result.error());
  if (auto ok = check_share_submit(*core->runtime, core->identity); !ok) {
    result = std::unexpected(ok.error());
  } else {
    sent = send_request(*core->runtime, std::move(body));
    if (!sent) result = std::unexpected(sent.error());
  }
  if (sent) {
    auto reply = co_await sent->receive();
    auto applied = writer_reply_result(reply);
    if (!applied) {
      result = std::unexpected(applied.error());
    } else if (auto value = slot->take()) {
      result = std::move(*value);
    } else {
      result = std::unexpected(ShareStoreError::storage(missing, ShareStorageClass::Transaction));
    }
  }
  co_return result;
}

}  // namespace

Awaitable<std::expected<ShareTotals, ShareStoreError>> read_share_totals(
    // kept alive by: the session, which owns its share handle and awaits this call
    const ShareSessionHandle& handle) {
  auto slot = std::make_shared<ResultSlot<ShareTotals>>();
  auto core = handle.core();
  ReadTotalsRequest request{core->identity, slot};
  return ask_writer<ShareTotals>(std::move(core), std::move(request), std::move(slot), "totals-answer-missing");
}

Awaitable<std::expected<std::vector<std::uint8_t>, ShareStoreError>> attach_share_roots(
    // kept alive by: the session, which owns its share handle and awaits this call
    const ShareSessionHandle& handle, std::vector<AttachItem> items) {
  auto slot = std::make_shared<ResultSlot<std::vector<std::uint8_t>>>();
  auto core = handle.core();
  AttachRootsRequest request{core->identity, std::move(items), slot};
  return ask_writer<std::vector<std::uint8_t>>(std::move(core), std::move(request), std::move(slot),
                                               "attach-answer-missing");
}

Awaitable<std::expected<std::optional<PickedRoot>, ShareStoreError>> pick_share_root(
    // kept alive by: the session, which owns its share handle and awaits this call
    const ShareSessionHandle& handle, std::uint64_t seed) {
  auto slot = std::make_shared<ResultSlot<std::optional<PickedRoot>>>();
  auto core = handle.core();
  PickRootRequest request{core->identity, seed, slot};
  return ask_writer<std::optional<PickedRoot>>(std::move(core), std::move(request), std::move(slot),
                                               "pick-answer-missing");
}

Awaitable<std::expected<std::uint64_t, ShareStoreError>> report_hash_proof_failure(
    // kept alive by: the session, which owns its share handle and awaits this call
    const ShareSessionHandle& handle, ShareRoot root, std::uint8_t result_code) {
  auto slot = std::make_shared<ResultSlot<std::uint64_t>>();
  auto core = handle.core();
  RemoveRootRequest request{core->identity, root, slot, result_code};
  return ask_writer<std::uint64_t>(std::move(core), std::move(request), std::move(slot), "remove-answer-missing");
}

std::expected<void, ShareStoreError> append_to_spool(const ShareSessionHandle& handle, ShareListChange change) {
  const auto& core = handle.core();
  if (auto ok = check_share_submit(*core->runtime, core->identity); !ok) return ok;
  // Bad values of one client never reach a writer round, where they would
  // fail the round of every session in it.
  if (!change_is_storable(change)) return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::InvalidEntry));
  std::vector<SpoolEntry> added = entries_of(std::move(change));
  if (added.empty()) return {};
  ShareSpool* made = core->spool();
  if (made == nullptr) return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::FeatureUnavailable));
  ShareSpool& spool = *made;
  std::unique_lock lock(spool.mutex);
  for (auto& entry : added) {
    if (std::holds_alternative<SpoolRemoveAll>(entry)) spool.entries.clear();
    spool.entries.push_back(std::move(entry));
  }
  publish_progress(spool, [](SpoolProgress& progress) { progress.pending = true; });
  spool.last_change = core->runtime->clock->now();
  if (!spool.timer_scheduled && !spool.flush_running) {
    spool.timer_scheduled = true;
    start_timer(core);
  }
  return {};
}

void spawn_spool_flush(const std::shared_ptr<ShareSessionCore>& core, std::unique_lock<std::mutex>& held) {
  (void)held;
  ShareSpool& spool = *core->made_spool();
  if (spool.flush_running) {
    spool.flush_again = true;
    return;
  }
  spool.flush_again = false;
  if (spool.entries.empty()) {
    publish_progress(spool, [](SpoolProgress& progress) { progress.pending = false; });
    return;
  }
  auto entries = std::make_shared<std::vector<SpoolEntry>>(std::move(spool.entries));
  spool.entries.clear();
  spool.flush_running = true;
  std::uint64_t number = 0;
  publish_progress(spool, [&](SpoolProgress& progress) {
    ++progress.requested;
    progress.pending = false;
    progress.flushing = true;
    number = progress.requested;
  });
  spawn(*core->runtime, run_spool_flush_task(core, std::move(entries), number));
}

void finish_spool_flush(const std::shared_ptr<ShareSessionCore>& core, SpoolEntries entries,
                        const std::expected<void, ShareStoreError>& outcome) {
  if (!outcome && outcome.error().kind != ShareStoreErrorKind::SessionStale &&
      !closed_by_writer_stop(outcome.error(), core->runtime->shutdown, *core->runtime->writer_state)) {
    observability::write_event_line("BRELLIX_SHARE_SPOOL_WRITE_FAILED error_id={}", share_error_id(outcome.error()));
  }
  entries.reset();
  ShareSpool& spool = *core->made_spool();
  {
    std::unique_lock lock(spool.mutex);
    spool.flush_running = false;
    publish_progress(spool, [](SpoolProgress& progress) { progress.flushing = false; });
    if (!spool.entries.empty()) {
      if (spool.flush_again) {
        spawn_spool_flush(core, lock);
      } else if (!spool.timer_scheduled) {
        spool.timer_scheduled = true;
        start_timer(core);
      }
    }
  }
}

std::uint64_t request_spool_flush(const ShareSessionHandle& handle) {
  const auto& core = handle.core();
  ShareSpool* spool = core->made_spool();
  if (spool == nullptr) return 0;
  std::unique_lock lock(spool->mutex);
  spawn_spool_flush(core, lock);
  const std::uint64_t requested = spool->progress.borrow().requested;
  return spool->entries.empty() ? requested : requested + 1;
}

SpoolPauseGuard pause_spool_flushing(const ShareSessionHandle& handle) {
  const auto& core = handle.core();
  // Without a delay there is no spool timer to hold back.
  if (!core->flush_delay) return SpoolPauseGuard(nullptr);
  core->allow_flush(false);
  return SpoolPauseGuard(core);
}

void resume_spool_flushing(const std::shared_ptr<ShareSessionCore>& core) {
  core->allow_flush(true);
  ShareSpool* spool = core->made_spool();
  if (spool == nullptr) return;
  std::unique_lock lock(spool->mutex);
  spawn_spool_flush(core, lock);
}

bool drain_share_session_pending(const std::shared_ptr<ShareSessionCore>& core) {
  core->allow_flush(true);
  if (!core->made_spool()) return false;
  ShareSpool& spool = *core->made_spool();
  std::lock_guard lock(spool.mutex);
  spool.entries.clear();
  publish_progress(spool, [](SpoolProgress& progress) { progress.pending = false; });
  // Flushes are numbered under this mutex as they start.
  return spool.progress.borrow().requested > 0;
}

namespace {

// Whether flush `number` has come as far as a wait asks for, and if so what
// the wait answers.
using SpoolCheck = std::optional<std::optional<std::string>> (*)(const SpoolProgress& seen, std::uint64_t number);

// Looks at each change of `progress` until `check` decides; the text
// "share-spool-closed" when the spool is gone first.
Awaitable<std::optional<std::string>> watch_spool(runtime::WatchReceiver<SpoolProgress> progress, std::uint64_t number,
                                                  SpoolCheck check) {
  std::optional<std::string> answer;
  bool done = false;
  while (!done) {
    if (auto decided = check(progress.borrow_and_update(), number)) {
      answer = std::move(*decided);
      done = true;
    } else {
      auto changed = co_await progress.changed();
      if (!changed) {
        answer = "share-spool-closed";
        done = true;
      }
    }
  }
  co_return answer;
}

std::optional<std::optional<std::string>> flush_admitted(const SpoolProgress& seen, std::uint64_t number) {
  if (seen.last_error) return seen.last_error;
  if (seen.completed >= number) return std::optional<std::string>();
  return std::nullopt;
}

// Flushes run one at a time and each starts only after the one before it
// ended, so flush `number` has ended once a later one started, or once it
// started and none runs. With none running, nothing pending and `number`
// not started, a drain took its entries: it never runs.
std::optional<std::optional<std::string>> flush_ended(const SpoolProgress& seen, std::uint64_t number) {
  const bool ended = seen.flushing ? seen.requested > number : seen.requested >= number || !seen.pending;
  if (ended) return seen.last_error;
  return std::nullopt;
}

}  // namespace

// kept alive by: the session, which owns its share handle and awaits this call
Awaitable<std::optional<std::string>> await_spool_flush(const ShareSessionHandle& handle, std::uint64_t number) {
  std::optional<std::string> answer;
  // A spool not made yet has nothing pending, requested or failed.
  if (auto* spool = handle.core()->made_spool()) {
    answer = co_await watch_spool(spool->progress.subscribe(), number, flush_admitted);
  }
  co_return answer;
}

// kept alive by: the session, which owns its share handle and awaits this call
Awaitable<std::optional<std::string>> await_spool_written(const ShareSessionHandle& handle) {
  std::optional<std::string> answer;
  // A spool not made yet has nothing pending or written.
  if (auto* spool = handle.core()->made_spool()) {
    // Watched from before the flush request, so that no change after it
    // goes unseen.
    auto progress = spool->progress.subscribe();
    const std::uint64_t number = request_spool_flush(handle);
    answer = co_await watch_spool(std::move(progress), number, flush_ended);
  }
  co_return answer;
}

// kept alive by: the session, which owns its share handle and awaits this call
Awaitable<std::optional<std::string>> await_spool_settled(const ShareSessionHandle& handle) {
  std::optional<std::string> answer;
  std::weak_ptr<ShareSessionCore> weak = handle.core();
  std::optional<runtime::WatchReceiver<SpoolProgress>> progress;
  // A spool not made yet has nothing pending, requested or failed.
  if (auto* spool = handle.core()->made_spool()) progress.emplace(spool->progress.subscribe());
  bool done = !progress;
  bool flushed = false;
  while (!done) {
    SpoolProgress seen = progress->borrow_and_update();
    bool wait = false;
    if (seen.completed < seen.requested) {
      wait = true;
    } else if (!seen.pending || seen.flushing) {
      answer = seen.last_error;
      done = true;
    } else {
      if (!flushed) {
        flushed = true;
        if (auto core = weak.lock()) {
          std::unique_lock lock(core->made_spool()->mutex);
          spawn_spool_flush(core, lock);
        }
      }
      wait = true;
    }
    if (wait) {
      auto changed = co_await progress->changed();
      if (!changed) {
        answer = "share-spool-closed";
        done = true;
      }
    }
  }
  co_return answer;
}

// kept alive by: the session, which owns its share handle and awaits this call; the scheduler's clock or the test's manual clock, which outlives every task
Awaitable<std::optional<std::string>> force_enter_settle_step(const ShareSessionHandle& handle, runtime::Clock& clock,
                                                              std::chrono::nanoseconds limit) {
  // A session that has spooled nothing has nothing to settle: answered
  // without the race against the limit (two spawned tasks and a thrown
  // cancellation at every login).
  std::optional<std::string> answer;
  if (handle.core()->made_spool()) {
    auto settle = await_spool_settled(handle);
    auto settled = co_await runtime::with_timeout(clock, limit, std::move(settle));
    if (!settled) {
      observability::write_event_line("BRELLIX_FORCE_ENTER_DEGRADED share-settle-timeout");
    } else {
      answer = std::move(*settled);
    }
  }
  co_return answer;
}

std::expected<ReleaseStarted, ShareStoreError> release_session_shares(ShareSessionHandle& handle) {
  if (!handle.take_registration()) return ReleaseStarted{ReleaseOutcome::NothingDone};
  auto started = begin_release(handle.core());
  if (!started) return std::unexpected(started.error());
  if (!*started) return ReleaseStarted{ReleaseOutcome::NothingDone};
  const ShareRuntime& runtime = *handle.core()->runtime;
  spawn(runtime, run_share_removal_follow_up(std::move(**started), runtime.shutdown, runtime.writer_state));
  return ReleaseStarted{ReleaseOutcome::RemovalStarted};
}

}  // namespace brellix::shares
