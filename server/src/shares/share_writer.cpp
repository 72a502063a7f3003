#include "shares/share_writer.h"

#include <sqlite3.h>

#include <chrono>
#include <deque>
#include <limits>
#include <stdexcept>
#include <vector>

#include "runtime/scheduler.h"
#include "shares/share_mutations.h"
#include "shares/share_name_mirror.h"
#include "shares/share_store.h"

namespace brellix::shares {
namespace {

using Class = ShareStorageClass;
using Reply = ShareWriterReply;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// How long the writer waits for work before it gives back its connection's
// cached pages.
constexpr std::chrono::milliseconds kIdleBeforeRelease{250};

void answer(ShareWriterRequest& request, Reply reply) {
  if (request.reply) {
    (void)request.reply->send(reply);
    request.reply.reset();
  }
}

std::uint64_t request_weight(const ShareWriterBody& body) {
  if (const auto* write = std::get_if<WriteSpoolRequest>(&body)) {
    return write->end > write->start ? static_cast<std::uint64_t>(write->end - write->start) : 1;
  }
  return 1;
}

bool is_global(const ShareWriterBody& body) {
  return std::holds_alternative<RemoveSessionRequest>(body) || std::holds_alternative<AdmitSpoolRequest>(body);
}

struct RejectionFlags {
  bool server_total = false;
  bool per_user = false;
  bool& of(ShareRejectionReason reason) { return reason == ShareRejectionReason::ServerTotalCap ? server_total : per_user; }
};

// How a round ends the task, when it does.
struct TaskEnd {
  std::expected<void, ShareStoreError> result;
};

// Keeps the store's mirror in step with the writer's commits: SQLite tells
// the writer's connection which rows of `shares` and `share_sessions` each
// statement touched, and after the round commits those rows are read back
// as the search statement reads them. Anything the follower cannot account
// for (a change outside a round, a commit of another connection, a row the
// search would read differently or not at all) ends the mirror's trust.
class MirrorFollower {
 public:
  MirrorFollower(ShareConnection& connection, std::shared_ptr<ShareNameMirror> mirror)
      : connection_(connection), mirror_(std::move(mirror)) {
    if (!mirror_) return;
    mirror_->attach_writer();
    if (!mirror_->trusted()) return;
    sqlite3_update_hook(connection_.db().native_handle(), &MirrorFollower::on_change, this);
    hooked_ = true;
    auto version = data_version();
    if (!version) {
      give_up();
    } else {
      version_ = *version;
    }
  }
  ~MirrorFollower() {
    if (hooked()) sqlite3_update_hook(connection_.db().native_handle(), nullptr, nullptr);
  }
  MirrorFollower(const MirrorFollower&) = delete;
  MirrorFollower& operator=(const MirrorFollower&) = delete;

  // Before a round: nothing may have changed since the last one.
  void begin_round() {
    if (hooked() && (!shares_.empty() || !sessions_.empty())) give_up();
  }
  void rolled_back() {
    shares_.clear();
    sessions_.clear();
  }
  void committed() {
    if (!hooked()) return;
    auto version = data_version();
    if (!version || *version != version_) return give_up();
    std::sort(shares_.begin(), shares_.end());
    shares_.erase(std::unique(shares_.begin(), shares_.end()), shares_.end());
    std::vector<ShareNameMirror::Change> changes;
    changes.reserve(shares_.size());
    // One read transaction for the whole round's rows.
    auto& db = connection_.db();
    if (!shares_.empty() && !db.execute_batch("BEGIN DEFERRED")) return give_up();
    for (std::int64_t sequence : shares_) {
      auto change = read_back(sequence);
      if (!change) {
        (void)db.execute_batch("ROLLBACK");
        return give_up();
      }
      changes.push_back(std::move(*change));
    }
    if (!shares_.empty() && !db.execute_batch("COMMIT")) return give_up();
    mirror_->apply(std::move(changes), sessions_);
    rolled_back();
    if (!mirror_->trusted()) unhook();
  }

 private:
  static void on_change(void* context, int, const char*, const char* table, sqlite3_int64 rowid) {
    auto* self = static_cast<MirrorFollower*>(context);
    const std::string_view name(table);
    if (name == "shares") {
      self->shares_.push_back(rowid);
    } else if (name == "share_sessions") {
      self->sessions_.push_back(rowid);
    }
  }

  bool hooked() const { return hooked_; }
  void unhook() {
    if (!hooked_) return;
    sqlite3_update_hook(connection_.db().native_handle(), nullptr, nullptr);
    hooked_ = false;
  }
  void give_up() {
    mirror_->distrust();
    unhook();
    rolled_back();
  }

  std::optional<std::int64_t> data_version() {
    auto statement = connection_.statement("PRAGMA data_version");
    if (!statement) return std::nullopt;
    auto row = (*statement)->step();
    if (!row || !*row) return std::nullopt;
    auto value = (*statement)->column_int64(0);
    (*statement)->reset();
    if (!value) return std::nullopt;
    return *value;
  }

  // The row as the search statement's columns give it, or none when it is
  // gone; nothing when it cannot be read so.
  std::optional<ShareNameMirror::Change> read_back(std::int64_t sequence) {
    static constexpr std::string_view kReadBack =
        "SELECT s.created_sequence, ss.session_instance, ss.session_generation, s.filename, s.size, "
        "s.media_class, s.bitrate, s.frequency, s.duration, s.root, s.counted, s.duplicate, s.session_key, "
        "ss.owner_key, ss.session_key FROM shares AS s LEFT JOIN share_sessions AS ss ON "
        "ss.session_key=s.session_key WHERE s.created_sequence=?1";
    if (sequence < 0) return std::nullopt;
    auto statement = connection_.statement(kReadBack);
    if (!statement) return std::nullopt;
    auto& st = **statement;
    struct Reset {
      persistence::Statement& statement;
      ~Reset() { statement.reset(); }
    } reset{st};
    if (!st.bind(1, static_cast<std::int64_t>(sequence))) return std::nullopt;
    auto row = st.step();
    if (!row) return std::nullopt;
    ShareNameMirror::Change change;
    change.sequence = static_cast<std::uint64_t>(sequence);
    if (!*row) return change;
    // A row without its session would not be in any search.
    if (st.column_type(14) == persistence::ColumnType::Null) return std::nullopt;
    auto read = read_search_row(st);
    if (!read) return std::nullopt;
    if (st.column_type(13) != persistence::ColumnType::Blob) return std::nullopt;
    auto owner = st.column_blob(13);
    auto counted = st.column_int64(10);
    auto duplicate = st.column_int64(11);
    auto session_key = st.column_int64(12);
    if (!owner || !counted || !duplicate || !session_key) return std::nullopt;
    if ((*counted != 0 && *counted != 1) || (*duplicate != 0 && *duplicate != 1)) return std::nullopt;
    MirroredShare share;
    share.row = std::move(*read);
    share.owner_key.assign(owner->begin(), owner->end());
    share.session_key = *session_key;
    share.counted = *counted == 1;
    share.duplicate = *duplicate == 1;
    change.share = std::move(share);
    return change;
  }

  ShareConnection& connection_;
  std::shared_ptr<ShareNameMirror> mirror_;
  bool hooked_ = false;
  std::int64_t version_ = 0;
  std::vector<std::int64_t> shares_;
  std::vector<std::int64_t> sessions_;
};

class BatchLoop {
 public:
  BatchLoop(const ShareWriterStart& start, runtime::QueueReceiver<ShareWriterRequest>& requests,
            ShareConnection& connection)
      : start_(start), requests_(requests), connection_(connection),
        follower_(connection, start.store.state().mirror) {}

  std::expected<void, ShareStoreError> run() {
    for (;;) {
      if (start_.shutdown->load()) return {};
      if (auto failed = storage_class_from_byte(start_.writer_state->read())) {
        return std::unexpected(ShareStoreError::storage("writer-unhealthy", *failed));
      }
      if (global_.empty() && ready_.empty()) {
        if (barrier_) {
          answer(*barrier_, Reply::applied());
          return {};
        }
        auto next = idle_receive();
        if (!next) return {};
        sort(std::move(*next));
      }
      if (!barrier_) {
        while (!barrier_) {
          auto next = requests_.try_receive();
          if (!next) break;
          sort(std::move(*next));
        }
      }
      std::vector<ShareWriterRequest> round = form_round();
      if (round.empty()) continue;
      cache_held_ = true;
      if (auto end = run_round(round)) return end->result;
    }
  }

 private:
  // The next request. A writer left without any for a while gives back
  // the pages its connection holds (the cache and the mapped file of a
  // store whose shares have come and gone), then waits on.
  std::expected<ShareWriterRequest, runtime::QueueError> idle_receive() {
    if (!cache_held_) return requests_.blocking_receive();
    auto next = requests_.blocking_receive_for(kIdleBeforeRelease);
    if (next || next.error() != runtime::QueueError::Empty) return next;
    (void)release_share_pages(connection_);
    cache_held_ = false;
    return requests_.blocking_receive();
  }

  void sort(ShareWriterRequest request) {
    if (std::holds_alternative<ShutdownRequest>(request.body)) {
      barrier_ = std::move(request);
      return;
    }
    if (is_global(request.body)) {
      global_.push_back(std::move(request));
      return;
    }
    const ShareSessionIdentity identity = *request_identity(request.body);
    auto [it, created] = sessions_.try_emplace(identity);
    it->second.push_back(std::move(request));
    if (created) ready_.push_back(identity);
  }

  // Every kind but a session removal is applied only for a current session.
  static bool needs_registration(const ShareWriterBody& body) {
    return !std::holds_alternative<RemoveSessionRequest>(body) && request_identity(body) != nullptr;
  }

  bool current(const ShareWriterBody& body) const {
    const ShareSessionIdentity* identity = request_identity(body);
    return identity == nullptr || is_share_session_current(*start_.registrations, *identity);
  }

  std::vector<ShareWriterRequest> form_round() {
    std::vector<ShareWriterRequest> round;
    std::uint64_t weight = 0;
    auto take = [&](ShareWriterRequest request) {
      if (needs_registration(request.body) && !current(request.body)) {
        answer(request, Reply::stale());
        return;
      }
      const std::uint64_t w = request_weight(request.body);
      weight = weight > kU64Max - w ? kU64Max : weight + w;
      round.push_back(std::move(request));
    };
    if (!global_.empty()) {
      while (weight < start_.round_weight_limit && !global_.empty()) {
        ShareWriterRequest request = std::move(global_.front());
        global_.pop_front();
        take(std::move(request));
      }
    } else {
      while (weight < start_.round_weight_limit && !ready_.empty()) {
        const ShareSessionIdentity identity = ready_.front();
        ready_.pop_front();
        auto it = sessions_.find(identity);
        if (it == sessions_.end() || it->second.empty()) {
          throw std::logic_error("a session in the round has queued commands");
        }
        ShareWriterRequest request = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) {
          sessions_.erase(it);
        } else {
          ready_.push_back(identity);
        }
        take(std::move(request));
      }
    }
    // Sealing: a session may have been released while the round formed.
    std::vector<ShareWriterRequest> sealed;
    sealed.reserve(round.size());
    for (auto& request : round) {
      if (needs_registration(request.body) && !current(request.body)) {
        answer(request, Reply::stale());
      } else {
        sealed.push_back(std::move(request));
      }
    }
    return sealed;
  }

  struct RoundFailure {
    std::string_view step;
    Class storage_class;
  };

  std::optional<TaskEnd> fail_round(std::vector<ShareWriterRequest>& round, RoundFailure failure, bool began,
                                    std::optional<std::uint64_t> old_word) {
    auto& db = connection_.db();
    if (began && db.in_transaction()) (void)db.execute_batch("ROLLBACK");
    follower_.rolled_back();
    if (old_word) {
      start_.mutation_publication->word.store(*old_word);
      start_.mutation_publication->changes.send(*old_word);
    }
    if (start_.shutdown->load()) return TaskEnd{{}};
    mark_writer_unhealthy(start_, failure.storage_class);
    for (auto& request : round) answer(request, Reply::failed(failure.storage_class, failure.step));
    return TaskEnd{std::unexpected(ShareStoreError::storage(failure.step, failure.storage_class))};
  }

  std::optional<TaskEnd> run_round(std::vector<ShareWriterRequest>& round) {
    if (start_.shutdown->load()) return TaskEnd{{}};
    if (auto failed = storage_class_from_byte(start_.writer_state->read())) {
      return fail_round(round, {"commit-after-unhealthy", *failed}, false, std::nullopt);
    }
    auto& publication = *start_.mutation_publication;
    std::uint64_t word = publication.word.load();
    const std::uint64_t requests = round.size();
    const std::uint64_t half = word / 2;
    if (word % 2 != 0 || half >= (std::uint64_t{1} << 63) - requests ||
        !publication.word.compare_exchange_strong(word, word + 1)) {
      mark_writer_unhealthy(start_, Class::Commit);
      return fail_round(round, {"begin-mutation-publication", Class::Commit}, false, std::nullopt);
    }
    const std::uint64_t old_word = word;
    const std::uint64_t next = 2 * (half + requests);

    auto& db = connection_.db();
    follower_.begin_round();
    if (auto begun = db.execute_batch("BEGIN DEFERRED"); !begun) {
      return fail_round(round, {"begin-batch", share_storage_class(begun.error(), Class::Transaction)}, false,
                        old_word);
    }
    ApplyInputs inputs;
    inputs.limits = start_.share_limits->read();
    inputs.committed_session_counts = &committed_session_counts_;
    SessionDeltaMap session_deltas;
    inputs.round_session_deltas = &session_deltas;
    inputs.committed_counted_total = committed_counted_total_;
    std::int64_t counted_sum = 0;
    std::int64_t visible_sum = 0;
    std::unordered_map<ShareSessionIdentity, std::optional<std::uint64_t>, ShareSessionIdentityHash> visible_changes;
    std::vector<ShareSessionIdentity> visible_order;
    std::vector<OwnerKey> departed;
    std::vector<std::pair<ShareSessionIdentity, ShareRejection>> rejections;

    for (auto& request : round) {
      inputs.round_counted_delta = counted_sum;
      auto outcome = apply_writer_request(connection_, request.body, inputs);
      if (!outcome) {
        const ShareStoreError& error = outcome.error();
        return fail_round(round, {error.step, error.storage_class}, true, old_word);
      }
      if (__builtin_add_overflow(counted_sum, outcome->counted_delta, &counted_sum)) {
        return fail_round(round, {"sum-row-delta", Class::Commit}, true, old_word);
      }
      if (__builtin_add_overflow(visible_sum, outcome->visible_delta, &visible_sum)) {
        return fail_round(round, {"sum-count-delta", Class::Commit}, true, old_word);
      }
      for (const auto& change : outcome->visible_changes) {
        auto [it, created] = visible_changes.insert_or_assign(change.identity, change.count);
        if (created) visible_order.push_back(change.identity);
      }
      if (outcome->removed_owner) departed.push_back(outcome->removed_owner);
      if (outcome->changed_session) {
        std::int64_t& delta = session_deltas[*outcome->changed_session];
        if (__builtin_add_overflow(delta, outcome->counted_delta, &delta)) {
          return fail_round(round, {"sum-session-row-delta", Class::Commit}, true, old_word);
        }
        for (auto& rejection : outcome->rejected) rejections.emplace_back(*outcome->changed_session, std::move(rejection));
      }
    }

    auto& visible = *start_.visible_shares;
    const std::uint64_t total_before = visible.total.load();
    std::optional<std::uint64_t> total_after = move_count(total_before, visible_sum);
    if (!total_after) return fail_round(round, {"preview-row-counter", Class::Commit}, true, old_word);
    std::optional<std::uint64_t> counted_after = move_count(committed_counted_total_, counted_sum);
    if (!counted_after) return fail_round(round, {"apply-share-count-delta", Class::Commit}, true, old_word);
    if (auto failed = storage_class_from_byte(start_.writer_state->read())) {
      return fail_round(round, {"commit-after-unhealthy", *failed}, true, old_word);
    }
    std::vector<std::pair<ShareSessionIdentity, std::uint64_t>> session_counts;
    for (const auto& [identity, delta] : session_deltas) {
      std::uint64_t base = 0;
      if (auto it = committed_session_counts_.find(identity); it != committed_session_counts_.end()) base = it->second;
      auto moved = move_count(base, delta);
      if (!moved) return fail_round(round, {"apply-share-count-delta", Class::Commit}, true, old_word);
      session_counts.emplace_back(identity, *moved);
    }
    // A stop whose interrupt fell between two statements of the round still
    // ends it here, rolled back, as an interrupted statement would have.
    if (start_.shutdown->load()) return fail_round(round, {"commit-batch", Class::Commit}, true, old_word);
    if (auto committed = db.execute_batch("COMMIT"); !committed) {
      return fail_round(round, {"commit-batch", share_storage_class(committed.error(), Class::Commit)}, true,
                        old_word);
    }
    // Before any search can learn of the round.
    follower_.committed();

    // Publication of the committed round.
    std::uint64_t expected_total = total_before;
    const bool swapped = visible.total.compare_exchange_strong(expected_total, *total_after);
    if (swapped) {
      std::uint64_t peak = visible.peak.load();
      while (*total_after > peak && !visible.peak.compare_exchange_weak(peak, *total_after)) {
      }
    }
    publication.word.store(next);
    publication.changes.send(next);
    if (!swapped) {
      mark_writer_unhealthy(start_, Class::Commit);
      if (start_.shutdown->load()) return TaskEnd{{}};
      for (auto& request : round) answer(request, Reply::failed(Class::Commit, "publish-committed-observability"));
      return TaskEnd{std::unexpected(ShareStoreError::storage("publish-committed-observability", Class::Commit))};
    }
    for (const auto& [identity, count] : session_counts) {
      if (count == 0) {
        committed_session_counts_.erase(identity);
      } else {
        committed_session_counts_[identity] = count;
      }
    }
    notify_observer(visible_changes, visible_order, departed, rejections);
    for (const auto& request : round) {
      if (const auto* removal = std::get_if<RemoveSessionRequest>(&request.body)) {
        rejection_notices_.erase(removal->identity);
      }
    }
    for (auto& request : round) answer(request, Reply::applied());
    committed_counted_total_ = *counted_after;
    return std::nullopt;
  }

  static std::optional<std::uint64_t> move_count(std::uint64_t base, std::int64_t delta) {
    if (delta >= 0) {
      const auto up = static_cast<std::uint64_t>(delta);
      if (base > kU64Max - up) return std::nullopt;
      return base + up;
    }
    const std::uint64_t down =
        delta == std::numeric_limits<std::int64_t>::min() ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(-delta);
    if (base < down) return std::nullopt;
    return base - down;
  }

  void notify_observer(
      const std::unordered_map<ShareSessionIdentity, std::optional<std::uint64_t>, ShareSessionIdentityHash>& changes,
      const std::vector<ShareSessionIdentity>& order, const std::vector<OwnerKey>& departed,
      const std::vector<std::pair<ShareSessionIdentity, ShareRejection>>& rejections) {
    ShareCountObserver* observer = start_.observer.get();
    if (observer == nullptr) return;
    try {
      for (const auto& identity : order) {
        const auto& count = changes.at(identity);
        if (count) observer->visible_count_changed(identity, *count);
      }
      for (const auto& owner : departed) observer->owner_departed(*owner);
      for (const auto& [identity, rejection] : rejections) {
        bool& delivered = rejection_notices_[identity].of(rejection.reason);
        if (!delivered && observer->notify_rejection(identity, rejection)) delivered = true;
      }
    } catch (...) {
      // The observer's failures never reach the writer.
    }
  }

  const ShareWriterStart& start_;
  runtime::QueueReceiver<ShareWriterRequest>& requests_;
  ShareConnection& connection_;
  MirrorFollower follower_;

  std::deque<ShareWriterRequest> global_;
  std::unordered_map<ShareSessionIdentity, std::deque<ShareWriterRequest>, ShareSessionIdentityHash> sessions_;
  std::deque<ShareSessionIdentity> ready_;
  std::optional<ShareWriterRequest> barrier_;
  std::uint64_t committed_counted_total_ = 0;
  SessionCountMap committed_session_counts_;
  std::unordered_map<ShareSessionIdentity, RejectionFlags, ShareSessionIdentityHash> rejection_notices_;
  bool cache_held_ = false;  // a round ran since the cache was last given back
};

// Launches the writer job; the start report and the end come back on the
// two receivers.
struct Launched {
  runtime::OneshotReceiver<ShareWriterStartReport> started;
  std::shared_ptr<runtime::OneshotReceiver<ShareWriterEnd>> join;
};

Launched launch(runtime::BlockingPool& pool, ShareWriterStart start,
                runtime::QueueReceiver<ShareWriterRequest> requests) {
  auto [started_sender, started_receiver] = runtime::make_oneshot<ShareWriterStartReport>();
  auto [end_sender, end_receiver] = runtime::make_oneshot<ShareWriterEnd>();
  auto job = [start = std::move(start), requests = std::move(requests), started = std::move(started_sender),
              end = std::move(end_sender)]() mutable {
    ShareWriterEnd outcome;
    try {
      auto result = run_share_writer(start, requests, std::move(started));
      if (!result) outcome = ShareWriterEnd{ShareWriterEnd::Kind::Failed, result.error()};
    } catch (...) {
      mark_writer_unhealthy(start, Class::WriterStopped);
      outcome = ShareWriterEnd{ShareWriterEnd::Kind::Fault, std::nullopt};
    }
    // Whatever is still queued is dropped unanswered with the receiver.
    { auto dropped = std::move(requests); }
    (void)end.send(std::move(outcome));
  };
  (void)pool.submit(std::move(job));
  return Launched{std::move(started_receiver), std::make_shared<runtime::OneshotReceiver<ShareWriterEnd>>(std::move(end_receiver))};
}

std::expected<ShareWriterHandle, ShareStoreError> handle_from_report(
    std::expected<ShareWriterStartReport, runtime::OneshotError> report, Launched& launched,
    runtime::UnboundedSender<ShareWriterRequest> sender, std::shared_ptr<std::atomic<bool>> shutdown) {
  if (!report) return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::WriterTaskFailed));
  if (report->failure) return std::unexpected(*report->failure);
  return ShareWriterHandle{std::move(sender), launched.join, report->interrupt, std::move(shutdown)};
}

std::expected<void, ShareStoreError> result_of_end(std::expected<ShareWriterEnd, runtime::OneshotError> end) {
  if (!end || end->kind == ShareWriterEnd::Kind::Fault) {
    return std::unexpected(ShareStoreError::of(ShareStoreErrorKind::WriterTaskFailed));
  }
  if (end->kind == ShareWriterEnd::Kind::Failed && end->error) return std::unexpected(*end->error);
  return {};
}

void begin_stop(ShareWriterHandle& handle) {
  handle.shutdown->store(true);
  if (handle.interrupt) handle.interrupt->interrupt();
  (void)handle.requests.send(ShareWriterRequest{std::nullopt, ShutdownRequest{}});
}

}  // namespace

void WriterStateCell::mark_unhealthy(ShareStorageClass storage_class) {
  std::lock_guard lock(mutex_);
  if (value_ < kShareWriterHealthy) return;
  value_ = static_cast<std::uint8_t>(storage_class);
  changes_.send(value_);
}

bool is_share_session_current(const ShareRegistrations& registrations, const ShareSessionIdentity& identity) {
  std::lock_guard lock(registrations.mutex);
  auto it = registrations.entries.find(identity.instance);
  return it != registrations.entries.end() && it->second.generation == identity.generation && it->second.accepting;
}

namespace {
// SQLite's progress callback: a non-zero answer interrupts the statement.
int stop_when_interrupted(void* handle) {
  return static_cast<const ShareInterruptHandle*>(handle)->interrupted() ? 1 : 0;
}
constexpr int kProgressSteps = 64;
}  // namespace

void ShareInterruptHandle::interrupt() {
  interrupted_.store(true);
  std::lock_guard lock(mutex_);
  if (connection_ != nullptr && connection_->db().is_open()) sqlite3_interrupt(connection_->db().native_handle());
}

void ShareInterruptHandle::attach(ShareConnection* connection) {
  std::lock_guard lock(mutex_);
  if (connection_ != nullptr && connection_->db().is_open()) {
    sqlite3_progress_handler(connection_->db().native_handle(), 0, nullptr, nullptr);
  }
  connection_ = connection;
  if (connection_ != nullptr && connection_->db().is_open()) {
    sqlite3_progress_handler(connection_->db().native_handle(), kProgressSteps, &stop_when_interrupted, this);
  }
}

void mark_writer_unhealthy(const ShareWriterStart& start, ShareStorageClass storage_class) {
  mark_share_storage_unhealthy(start.store, storage_class);
  const ShareStorageClass recorded = start.store.health().value_or(storage_class);
  start.writer_state->mark_unhealthy(recorded);
}

std::expected<void, ShareStoreError> run_share_writer(const ShareWriterStart& start,
                                                      runtime::QueueReceiver<ShareWriterRequest>& requests,
                                                      runtime::OneshotSender<ShareWriterStartReport> started) {
  auto opened = open_share_writer(start.store);
  if (!opened) {
    const ShareStoreError& error = opened.error();
    const Class storage_class = error.is_storage() ? error.storage_class : Class::Io;
    const std::string_view step = error.is_storage() ? error.step : std::string_view("open-writer");
    mark_writer_unhealthy(start, storage_class);
    (void)started.send(ShareWriterStartReport{ShareStoreError::storage(step, storage_class), nullptr});
    return std::unexpected(ShareStoreError::storage(step, storage_class));
  }
  std::unique_ptr<ShareConnection> connection = std::move(*opened);
  auto interrupt = std::make_shared<ShareInterruptHandle>();
  interrupt->attach(connection.get());
  (void)started.send(ShareWriterStartReport{std::nullopt, interrupt});
  struct Detach {
    ShareInterruptHandle& handle;
    ~Detach() { handle.detach(); }
  } detach{*interrupt};
  BatchLoop loop(start, requests, *connection);
  return loop.run();
}

std::expected<ShareWriterHandle, ShareStoreError> start_share_writer(
    runtime::BlockingPool& pool, ShareWriterStart start, runtime::QueueReceiver<ShareWriterRequest> requests,
    runtime::UnboundedSender<ShareWriterRequest> sender) {
  auto shutdown = start.shutdown;
  Launched launched = launch(pool, std::move(start), std::move(requests));
  auto report = launched.started.blocking_receive();
  return handle_from_report(std::move(report), launched, std::move(sender), std::move(shutdown));
}

std::expected<void, ShareStoreError> stop_share_writer(ShareWriterHandle handle) {
  begin_stop(handle);
  return result_of_end(handle.join->blocking_receive());
}

std::optional<std::uint64_t> read_share_epoch(const ShareStore& store) {
  const auto& publication = store.state().mutation_publication;
  if (!publication) return std::nullopt;
  return publication->word.load();
}

}  // namespace brellix::shares
