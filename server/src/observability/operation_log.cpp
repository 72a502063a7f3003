#include "observability/operation_log.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "observability/writer_thread.h"
#include "persistence/sqlite.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/thread_name.h"
#include "support/crypto.h"
#include "support/time_text.h"

namespace brellix::observability {
namespace {

constexpr std::string_view kCurrentFileName = "operations.jsonl";
constexpr std::size_t kMaxQueryLimit = 1000;
constexpr std::size_t kInsertBatch = 512;
// Rows put in by one statement of a batch.
constexpr std::size_t kRowsPerInsert = 16;

// The next queued item; when none is queued yet, looks again for a while
// (detail::kLingerLooks pauses, as every writer does), then waits for one.
// After a wait it lets the next ones gather for one pause
// (detail::kGatherPause): events recorded meanwhile find it not waiting, so
// recording them wakes no thread, and the store takes them in one
// transaction. A queue of thousands does not fill in this time at any rate
// the server records. Under a steady stream the queue is never empty when
// the writer comes back, so an item found at once waits out the rest of a
// pause since the previous one was taken: the writer then takes each
// pause's items together instead of one transaction (or one write) per item
// or two. Each store batch ends in one commit and each file batch is one
// write, paid once for all its events. The events wait at most one pause;
// the live feed is published when an event is recorded, and the store's
// queries queue behind its inserts, so no reader of the log sees the
// difference. `last_taken` is the writer's own, kept across calls.
template <typename T>
std::expected<T, runtime::QueueError> next_gathered(runtime::QueueReceiver<T>& receiver,
                                                    std::chrono::steady_clock::time_point& last_taken) {
  using SteadyClock = std::chrono::steady_clock;
  for (int pauses = 0;; ++pauses) {
    auto queued = receiver.try_receive();
    if (queued || queued.error() != runtime::QueueError::Empty) {
      if (queued && pauses == 0) {
        const auto since = SteadyClock::now() - last_taken;
        if (since < detail::kGatherPause) std::this_thread::sleep_for(detail::kGatherPause - since);
      }
      last_taken = SteadyClock::now();
      return queued;
    }
    if (pauses == detail::kLingerLooks) break;
    std::this_thread::sleep_for(detail::kGatherPause);
  }
  auto item = receiver.blocking_receive();
  if (item) std::this_thread::sleep_for(detail::kGatherPause);
  last_taken = SteadyClock::now();
  return item;
}
constexpr std::int64_t kPruneStep = 1000;
// The most room a recording thread keeps in its body buffer between events.
constexpr std::size_t kKeptBodyBytes = 16 * 1024;

struct FileItem {
  std::int64_t timestamp_ms = 0;
  std::shared_ptr<const std::string> json;
};

struct InsertRequest {
  std::uint64_t sequence = 0;
  OperationCategory category = OperationCategory::System;
  std::shared_ptr<const std::string> json;
};

struct SnapshotRequest {
  std::optional<OperationLogPosition> after;
  OperationCategoryMask visible = 0;
  std::size_t limit = 0;
  runtime::OneshotSender<std::expected<OperationSnapshot, OperationStoreError>> reply;
};

struct HistoryRequest {
  OperationLogPosition before;
  OperationCategoryMask visible = 0;
  std::size_t limit = 0;
  runtime::OneshotSender<std::expected<OperationHistory, OperationStoreError>> reply;
};

using StoreRequest = std::variant<InsertRequest, SnapshotRequest, HistoryRequest>;

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

std::uint64_t draw_epoch() {
  std::array<std::uint8_t, 16> bytes{};
  if (!support::fill_random(bytes)) {
    // No random source: fall back to the clock, which still differs per run.
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant
  std::uint64_t high = 0;
  for (std::size_t i = 0; i < 8; ++i) high = (high << 8) | bytes[i];
  return high;
}

std::string category_list(OperationCategoryMask visible) {
  std::string list;
  for (unsigned code = 0; code < kOperationCategoryCount; ++code) {
    if ((visible & (1u << code)) == 0) continue;
    if (!list.empty()) list.push_back(',');
    list += std::to_string(code);
  }
  return list;
}

// ---- operations.jsonl ------------------------------------------------------

// The open operations.jsonl and the UTC date its lines belong to.
class OperationFile {
 public:
  explicit OperationFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~OperationFile() { close(); }

  // Opens the current file; one whose last write lies before `today` is
  // first rotated to its own date.
  std::expected<void, std::string> open(const std::string& today) {
    const auto current = dir_ / kCurrentFileName;
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      const std::string written = format_utc_date(static_cast<std::int64_t>(info.st_mtime));
      if (written < today) {
        if (auto rotated = rotate_closed(written); !rotated) return rotated;
      }
    }
    fd_ = open_append(current);
    if (fd_ < 0) return std::unexpected(system_error_text(errno));
    date_ = today;
    return {};
  }

  // Writes whole lines, each ending in a newline, all stamped on the UTC
  // date of `timestamp_ms`, rotating first when that date differs from the
  // file's. A rotation that fails leaves the earlier lines in
  // operations.jsonl and still writes these: the failure is reported, the
  // lines are not lost. A failed open is retried with the next lines.
  bool write_lines(std::int64_t timestamp_ms, std::string_view lines) {
    // The date text is made only when the day differs from the last write's.
    const std::int64_t day = utc_day_of(timestamp_ms);
    bool rotated = true;
    if (day != day_ || fd_ < 0) {
      const std::string date = format_utc_date(day * kSecondsPerDay);
      if (date != date_ || fd_ < 0) {
        day_ = kNoDay;
        close();
        if (!date_.empty() && date != date_) rotated = rotate_closed(date_).has_value();
        date_ = date;
        fd_ = open_append(dir_ / kCurrentFileName);
        if (fd_ < 0) return false;
      }
      day_ = day;
    }
    return detail::write_all(fd_, lines) && rotated;
  }

  // The UTC day (days since 1970-01-01) of a time in Unix milliseconds.
  static std::int64_t utc_day_of(std::int64_t timestamp_ms) {
    constexpr std::int64_t kMillisPerDay = kSecondsPerDay * 1000;
    return timestamp_ms >= 0 ? timestamp_ms / kMillisPerDay : (timestamp_ms - (kMillisPerDay - 1)) / kMillisPerDay;
  }

 private:
  // Moves the closed current file to the dated name; when that name exists
  // the lines are appended to it and the current file removed. No current
  // file (removed from outside) leaves nothing to move.
  std::expected<void, std::string> rotate_closed(const std::string& date) {
    const auto current = dir_ / kCurrentFileName;
    const auto target = dir_ / rotated_operation_log_name(date);
    std::error_code error;
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(system_error_text(errno));
    }
    if (!std::filesystem::exists(target, error)) {
      std::filesystem::rename(current, target, error);
      if (error) return std::unexpected(error.message());
      return {};
    }
    const int in = ::open(current.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(system_error_text(errno));
    const int out = open_append(target);
    if (out < 0) {
      const int saved = errno;
      ::close(in);
      return std::unexpected(system_error_text(saved));
    }
    char buffer[8192];
    bool ok = true;
    while (true) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (!detail::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) {
        ok = false;
        break;
      }
    }
    const int saved = errno;
    ::close(in);
    ::close(out);
    if (!ok) return std::unexpected(system_error_text(saved));
    std::filesystem::remove(current, error);
    if (error) return std::unexpected(error.message());
    return {};
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static constexpr std::int64_t kSecondsPerDay = 86'400;
  static constexpr std::int64_t kNoDay = INT64_MIN;

  std::filesystem::path dir_;
  std::string date_;
  std::int64_t day_ = kNoDay;  // the day of `date_` once a write has confirmed it
  int fd_ = -1;
};

// ---- operations.sqlite -----------------------------------------------------

class OperationStore {
 public:
  OperationStore(std::uint64_t epoch, std::uint64_t row_cap, OperationLogHealth& health)
      : epoch_(epoch), row_cap_(row_cap), health_(health) {}

  bool open(const std::filesystem::path& path) {
    auto connection = persistence::Connection::open(path.string(), persistence::kOpenReadWrite |
                                                                        persistence::kOpenCreate |
                                                                        persistence::kOpenNoMutex);
    if (!connection) return fail();
    connection_ = std::move(*connection);
    // The log appends at the end of its table and index, so a small page
    // cache serves the writer; the default (2 MiB) would fill with pages the
    // writer never reads again.
    // This connection, on the store's one thread, is the file's only user:
    // the store is per run and its queries are answered here too. So the
    // file is locked once, for the connection's life, instead of around
    // each transaction, and each transaction's pages are written once, in
    // place: the rollback journal that a failed batch needs stays in memory
    // (a write-ahead log would write every page twice, into the log and
    // again when it is checkpointed). A crash may leave the file torn; no
    // later run reads it.
    if (!connection_.execute_batch("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=MEMORY; "
                                   "PRAGMA synchronous=OFF; PRAGMA cache_size=-256;"
                                   "CREATE TABLE IF NOT EXISTS operation_events (sequence INTEGER PRIMARY KEY, "
                                   "category INTEGER NOT NULL, event TEXT NOT NULL);"
                                   "CREATE INDEX IF NOT EXISTS operation_events_category "
                                   "ON operation_events(category, sequence);")) {
      connection_.close();
      return fail();
    }
    auto rows = persistence::query_int64(connection_, "SELECT COUNT(*) FROM operation_events");
    auto max = persistence::query_int64(connection_, "SELECT IFNULL(MAX(sequence), 0) FROM operation_events");
    if (!rows || !max) {
      connection_.close();
      return fail();
    }
    rows_ = static_cast<std::uint64_t>(*rows);
    max_sequence_ = static_cast<std::uint64_t>(*max);
    return true;
  }

  // Inserts a batch in one transaction; a failed batch is lost and counted.
  // The rows go in by statements of kRowsPerInsert rows while the batch has
  // that many left, then one at a time, all in sequence order: a statement
  // costs SQLite about as much again as a row, so a batch of a busy second
  // pays for a fraction of its statements. The texts are bound without a
  // copy: the batch holds them until the statements are reset and their
  // bindings cleared, below.
  void insert(const std::vector<InsertRequest>& batch) {
    if (batch.empty()) return;
    if (!connection_.is_open()) {
      fail();
      return;
    }
    bool bound_rows = false;  // the batch bound texts to insert_rows_
    bool bound_row = false;   // and to insert_
    auto ok = [&]() -> bool {
      if (!prepare_once(begin_, "BEGIN") || !prepare_once(commit_, "COMMIT") ||
          !prepare_once(insert_, "INSERT INTO operation_events (sequence, category, event) VALUES (?1, ?2, ?3)") ||
          !(insert_rows_ || prepare_once(insert_rows_, insert_rows_sql()))) {
        return false;
      }
      begin_->reset();
      if (!begin_->run()) return false;
      std::size_t next = 0;
      while (batch.size() - next >= kRowsPerInsert) {
        insert_rows_->reset();
        bound_rows = true;
        for (std::size_t row = 0; row < kRowsPerInsert; ++row) {
          if (!bind_row(*insert_rows_, static_cast<int>(3 * row), batch[next + row])) return false;
        }
        if (!insert_rows_->run()) return false;
        next += kRowsPerInsert;
      }
      for (; next < batch.size(); ++next) {
        insert_->reset();
        bound_row = true;
        if (!bind_row(*insert_, 0, batch[next]) || !insert_->run()) return false;
      }
      commit_->reset();
      return static_cast<bool>(commit_->run());
    }();
    for (auto* statement : {&begin_, &insert_, &insert_rows_, &commit_}) {
      if (*statement) (*statement)->reset();
    }
    if (bound_rows) sqlite3_clear_bindings(insert_rows_->native_handle());
    if (bound_row) sqlite3_clear_bindings(insert_->native_handle());
    if (!ok) {
      if (connection_.in_transaction()) (void)connection_.execute_batch("ROLLBACK");
      fail();
      return;
    }
    rows_ += batch.size();
    max_sequence_ = std::max(max_sequence_, batch.back().sequence);
    prune();
  }

  std::expected<OperationSnapshot, OperationStoreError> snapshot(const SnapshotRequest& request) {
    if (!connection_.is_open()) return std::unexpected(OperationStoreError::Storage);
    std::uint64_t lower = 0;
    if (request.after && request.after->epoch == epoch_ && request.after->sequence <= max_sequence_) {
      lower = request.after->sequence;
    }
    OperationSnapshot snapshot;
    snapshot.position = {epoch_, max_sequence_};
    auto events = select(lower, max_sequence_ + 1, request.visible, request.limit);
    if (!events) return std::unexpected(events.error());
    snapshot.events = std::move(*events);
    return snapshot;
  }

  std::expected<OperationHistory, OperationStoreError> history(const HistoryRequest& request) {
    if (!connection_.is_open()) return std::unexpected(OperationStoreError::Storage);
    OperationHistory history;
    if (request.before.epoch != epoch_) return history;
    auto events = select(0, request.before.sequence, request.visible, request.limit + 1);
    if (!events) return std::unexpected(events.error());
    if (events->size() > request.limit) {
      history.has_earlier = true;
      events->erase(events->begin());  // the oldest is only the "more" probe
    }
    history.events = std::move(*events);
    return history;
  }

 private:
  // Prepares `sql` on the first batch; later batches reuse the statement.
  bool prepare_once(std::optional<persistence::Statement>& statement, std::string_view sql) {
    if (statement) return true;
    auto prepared = connection_.prepare(sql);
    if (!prepared) return false;
    statement.emplace(std::move(*prepared));
    return true;
  }

  static std::string insert_rows_sql() {
    std::string sql = "INSERT INTO operation_events (sequence, category, event) VALUES (?, ?, ?)";
    for (std::size_t row = 1; row < kRowsPerInsert; ++row) sql += ", (?, ?, ?)";
    return sql;
  }

  // Binds one row's values to the parameters after `offset`. The text is
  // not copied: the caller keeps it until the bindings are cleared.
  static bool bind_row(persistence::Statement& statement, int offset, const InsertRequest& item) {
    const std::string& text = *item.json;
    return statement.bind(offset + 1, static_cast<std::int64_t>(item.sequence)) &&
           statement.bind(offset + 2, static_cast<std::int64_t>(item.category)) &&
           sqlite3_bind_text64(statement.native_handle(), offset + 3, text.c_str(), text.size(), SQLITE_STATIC,
                               SQLITE_UTF8) == SQLITE_OK;
  }

  bool fail() {
    health_.operation_unhealthy.store(true);
    saturating_add(health_.operation_failures, 1);
    return false;
  }

  // Events with lower < sequence < upper in the visible categories, the
  // newest `limit`, oldest first.
  std::expected<std::vector<std::string>, OperationStoreError> select(std::uint64_t lower, std::uint64_t upper,
                                                                      OperationCategoryMask visible,
                                                                      std::size_t limit) {
    std::vector<std::string> events;
    const std::string categories = category_list(visible);
    if (categories.empty() || limit == 0) return events;
    const std::string sql =
        "SELECT sequence, event FROM operation_events WHERE sequence > ? AND sequence < ? AND category IN (" +
        categories + ") ORDER BY sequence DESC LIMIT ?";
    auto statement = connection_.prepare(sql);
    if (!statement || !statement->bind(1, static_cast<std::int64_t>(lower)) ||
        !statement->bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(upper, INT64_MAX))) ||
        !statement->bind(3, static_cast<std::int64_t>(limit))) {
      fail();
      return std::unexpected(OperationStoreError::Storage);
    }
    while (true) {
      auto row = statement->step();
      if (!row) {
        fail();
        return std::unexpected(OperationStoreError::Storage);
      }
      if (!*row) break;
      auto text = statement->column_text(1);
      if (!text) {
        fail();
        return std::unexpected(OperationStoreError::Storage);
      }
      events.push_back(std::move(*text));
    }
    std::reverse(events.begin(), events.end());
    return events;
  }

  void prune() {
    while (rows_ > row_cap_) {
      auto deleted = connection_.execute(
          "DELETE FROM operation_events WHERE sequence IN (SELECT sequence FROM operation_events ORDER BY sequence "
          "LIMIT " +
          std::to_string(kPruneStep) + ")");
      if (!deleted || *deleted == 0) {
        if (!deleted) fail();
        return;
      }
      rows_ -= std::min<std::uint64_t>(rows_, static_cast<std::uint64_t>(*deleted));
    }
  }

  persistence::Connection connection_;
  // The batch's statements, prepared once on `connection_` (declared after
  // it, so finalised before it closes); reset after each batch, so that none
  // holds a read of the table between batches.
  std::optional<persistence::Statement> begin_;
  std::optional<persistence::Statement> insert_;
  std::optional<persistence::Statement> insert_rows_;  // kRowsPerInsert rows
  std::optional<persistence::Statement> commit_;
  std::uint64_t epoch_;
  std::uint64_t row_cap_;
  std::uint64_t rows_ = 0;
  std::uint64_t max_sequence_ = 0;
  OperationLogHealth& health_;
};

}  // namespace

struct OperationLog::Private {
  explicit Private(OperationLogConfig c) : config(std::move(c)), feed(config.feed_capacity) {}

  OperationLogConfig config;
  std::uint64_t epoch = 0;
  std::shared_ptr<OperationLogHealth> health = std::make_shared<OperationLogHealth>();
  OperationFeed feed;

  // Lock: guards the numbering, both senders and `closed`.
  std::mutex mutex;
  std::uint64_t next_sequence = 1;
  bool closed = false;
  std::optional<runtime::BoundedSender<FileItem>> file_sender;
  std::optional<runtime::BoundedSender<StoreRequest>> store_sender;

  std::thread file_thread;
  std::thread store_thread;
  std::shared_ptr<detail::DoneFlag> file_done = std::make_shared<detail::DoneFlag>();
  std::shared_ptr<detail::DoneFlag> store_done = std::make_shared<detail::DoneFlag>();

  ~Private() {
    // Threads still attached here were never stopped: let them finish.
    if (file_thread.joinable()) file_thread.join();
    if (store_thread.joinable()) store_thread.join();
  }

  std::optional<runtime::BoundedSender<StoreRequest>> store_handle() {
    std::lock_guard lock(mutex);
    return store_sender;
  }
};

std::string describe(const ManagedOperationLogError& error) {
  switch (error.kind) {
    case ManagedOperationLogErrorKind::AuditWriterStartup:
      return "audit writer startup failed: " + error.detail;
    case ManagedOperationLogErrorKind::DirectoryUnavailable:
      return "managed operation log directory is unavailable: " + error.detail;
    case ManagedOperationLogErrorKind::WriterThreadStart:
      return "managed operation log writer thread could not start: " + error.detail;
    case ManagedOperationLogErrorKind::StoppedBeforeReadiness:
      return "managed operation log writer stopped before readiness";
    case ManagedOperationLogErrorKind::FileUnavailable:
      return "managed operation log file is unavailable: " + error.detail;
  }
  return "managed operation log failed";
}

std::string rotated_operation_log_name(std::string_view utc_date) {
  std::string name = "operations-";
  name.append(utc_date);
  name.append(".jsonl");
  return name;
}

std::expected<std::shared_ptr<OperationLog>, ManagedOperationLogError> OperationLog::start(
    OperationLogConfig config) {
  using Kind = ManagedOperationLogErrorKind;
  std::error_code error;
  std::filesystem::create_directories(config.logs_dir, error);
  if (!error) std::filesystem::create_directories(config.run_dir, error);
  if (error) return std::unexpected(ManagedOperationLogError{Kind::DirectoryUnavailable, error.message()});

  auto impl = std::make_unique<Private>(std::move(config));
  Private& p = *impl;
  p.epoch = draw_epoch();

  auto [file_sender, file_receiver] = runtime::make_bounded_queue<FileItem>(p.config.file_queue_capacity);
  auto [store_sender, store_receiver] = runtime::make_bounded_queue<StoreRequest>(p.config.store_queue_capacity);

  // The file writer reports whether its file opened before anything is
  // recorded.
  auto [ready_sender, ready_receiver] = runtime::make_oneshot<std::expected<void, std::string>>();
  const std::string today = format_utc_date(support::unix_seconds(p.config.clock.now()));
  try {
    p.file_thread = std::thread([health = p.health, dir = p.config.logs_dir, today, done = p.file_done,
                                 receiver = std::move(file_receiver), ready = std::move(ready_sender)]() mutable {
      runtime::set_current_thread_name("operation-file-writer");
      OperationFile file(dir);
      auto opened = file.open(today);
      const bool ok = opened.has_value();
      (void)ready.send(std::move(opened));
      if (ok) {
        // What is queued on one date goes out in one write; a line on
        // another date starts the next write, after any rotation.
        std::optional<FileItem> carried;
        std::string lines;
        std::chrono::steady_clock::time_point last_taken{};
        while (true) {
          auto item = carried ? std::expected<FileItem, runtime::QueueError>(std::move(*carried))
                              : next_gathered(receiver, last_taken);
          carried.reset();
          if (!item) break;
          const std::int64_t day = OperationFile::utc_day_of(item->timestamp_ms);
          lines.clear();
          lines.append(*item->json).push_back('\n');
          while (lines.size() < detail::kGatherBytes) {
            auto more = receiver.try_receive();
            if (!more) break;
            if (OperationFile::utc_day_of(more->timestamp_ms) != day) {
              carried = std::move(*more);
              break;
            }
            lines.append(*more->json).push_back('\n');
          }
          if (!file.write_lines(item->timestamp_ms, lines)) {
            health->file_unhealthy.store(true);
            saturating_add(health->file_worker_io_failures, 1);
          }
        }
      }
      done->set();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(ManagedOperationLogError{Kind::WriterThreadStart, e.code().message()});
  }
  auto opened = ready_receiver.blocking_receive();
  if (!opened) {
    p.file_thread.join();
    return std::unexpected(ManagedOperationLogError{Kind::StoppedBeforeReadiness, {}});
  }
  if (!*opened) {
    p.file_thread.join();
    return std::unexpected(ManagedOperationLogError{Kind::FileUnavailable, opened->error()});
  }

  p.file_sender.emplace(std::move(file_sender));
  try {
    p.store_thread = std::thread([health = p.health, path = p.config.run_dir / "operations.sqlite",
                                  epoch = p.epoch, cap = p.config.store_row_cap, done = p.store_done,
                                  receiver = std::move(store_receiver)]() mutable {
      runtime::set_current_thread_name("operation-store");
      {
        OperationStore store(epoch, cap, *health);
        store.open(path);
        std::vector<InsertRequest> batch;
        std::optional<StoreRequest> pending;
        std::chrono::steady_clock::time_point last_taken{};
        while (true) {
          std::expected<StoreRequest, runtime::QueueError> next =
              pending ? std::expected<StoreRequest, runtime::QueueError>(std::move(*pending))
                      : next_gathered(receiver, last_taken);
          pending.reset();
          if (!next) break;
          if (auto* insert = std::get_if<InsertRequest>(&*next)) {
            // Take what else is waiting into the same transaction.
            batch.push_back(std::move(*insert));
            while (batch.size() < kInsertBatch) {
              auto more = receiver.try_receive();
              if (!more) break;
              if (auto* another = std::get_if<InsertRequest>(&*more)) {
                batch.push_back(std::move(*another));
              } else {
                pending = std::move(*more);
                break;
              }
            }
            store.insert(batch);
            batch.clear();
          } else if (auto* snapshot = std::get_if<SnapshotRequest>(&*next)) {
            (void)snapshot->reply.send(store.snapshot(*snapshot));
          } else if (auto* history = std::get_if<HistoryRequest>(&*next)) {
            (void)history->reply.send(store.history(*history));
          }
        }
      }
      done->set();
    });
  } catch (const std::system_error& e) {
    // The file writer ends once its only sender is gone.
    p.file_sender.reset();
    p.file_thread.join();
    return std::unexpected(ManagedOperationLogError{Kind::WriterThreadStart, e.code().message()});
  }
  p.store_sender.emplace(std::move(store_sender));
  return std::make_shared<OperationLog>(std::move(impl));
}

OperationLog::OperationLog(std::unique_ptr<Private> impl) : impl_(std::move(impl)) {}

OperationLog::~OperationLog() { shutdown(std::chrono::seconds(5)); }

OperationQueueResult OperationLog::record(const OperationEvent& event) {
  Private& p = *impl_;
  // Built before the lock: the body, the places of its stamp and the
  // stamped text's buffer, so that under the lock the stamp is only written
  // and recording threads do not queue behind one another's serialisation
  // and allocations. The body is written into this thread's own buffer,
  // whose room serves its next events: only the stamped text is allocated.
  thread_local std::string body;
  auto places = serialize_stampable_operation_body_into(event, body);
  // A rare large event does not leave its room held by the thread.
  struct LeaveSmall {
    std::string& body;
    ~LeaveSmall() {
      if (body.capacity() > kKeptBodyBytes) std::string().swap(body);
    }
  } leave_small{body};
  auto text = std::make_shared<std::string>();
  if (places) text->reserve(body.size() + kOperationStampBytes);
  std::lock_guard lock(p.mutex);
  if (p.closed || !p.store_sender) return OperationQueueResult::Closed;
  if (!places) return OperationQueueResult::Unserializable;
  const std::int64_t timestamp_ms = support::unix_millis(p.config.clock.now());
  const std::uint64_t sequence = p.next_sequence;
  write_stamped_operation_body(*text, body, *places, p.epoch, sequence, timestamp_ms);
  std::shared_ptr<const std::string> json = std::move(text);
  auto stored = p.store_sender->try_send(StoreRequest(InsertRequest{sequence, event.category, json}));
  if (!stored) {
    return stored.error() == runtime::QueueError::Full ? OperationQueueResult::Full : OperationQueueResult::Closed;
  }
  ++p.next_sequence;
  if (!p.file_sender || !p.file_sender->try_send(FileItem{timestamp_ms, json})) {
    saturating_add(p.health->file_enqueue_dropped_events, 1);
  }
  p.feed.publish(OperationFeedItem{{p.epoch, sequence}, event.category, std::move(json)});
  return OperationQueueResult::Queued;
}

std::uint64_t OperationLog::epoch() const { return impl_->epoch; }
OperationLogHealth& OperationLog::health() { return *impl_->health; }
OperationFeed& OperationLog::feed() { return impl_->feed; }

std::expected<OperationSnapshot, OperationStoreError> OperationLog::query_snapshot(
    std::optional<OperationLogPosition> after, OperationCategoryMask visible, std::size_t limit) {
  auto sender = impl_->store_handle();
  if (!sender) return std::unexpected(OperationStoreError::Closed);
  auto [reply, answer] = runtime::make_oneshot<std::expected<OperationSnapshot, OperationStoreError>>();
  SnapshotRequest request{after, visible, std::clamp<std::size_t>(limit, 1, kMaxQueryLimit), std::move(reply)};
  if (!sender->try_send(StoreRequest(std::move(request)))) return std::unexpected(OperationStoreError::Closed);
  auto result = answer.blocking_receive();
  if (!result) return std::unexpected(OperationStoreError::Closed);
  return std::move(*result);
}

std::expected<OperationHistory, OperationStoreError> OperationLog::query_history(OperationLogPosition before,
                                                                                 OperationCategoryMask visible,
                                                                                 std::size_t limit) {
  auto sender = impl_->store_handle();
  if (!sender) return std::unexpected(OperationStoreError::Closed);
  auto [reply, answer] = runtime::make_oneshot<std::expected<OperationHistory, OperationStoreError>>();
  HistoryRequest request{before, visible, std::clamp<std::size_t>(limit, 1, kMaxQueryLimit), std::move(reply)};
  if (!sender->try_send(StoreRequest(std::move(request)))) return std::unexpected(OperationStoreError::Closed);
  auto result = answer.blocking_receive();
  if (!result) return std::unexpected(OperationStoreError::Closed);
  return std::move(*result);
}

bool OperationLog::shutdown(std::chrono::milliseconds limit) {
  Private& p = *impl_;
  {
    std::lock_guard lock(p.mutex);
    p.closed = true;
    p.file_sender.reset();
    p.store_sender.reset();
  }
  p.feed.close();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  const bool file_ok = detail::finish_thread(p.file_thread, *p.file_done, left());
  const bool store_ok = detail::finish_thread(p.store_thread, *p.store_done, left());
  return file_ok && store_ok;
}

OperationQueueResult record_operation_event(const OperationRecorder& recorder, const OperationEvent& event) {
  if (!recorder) return OperationQueueResult::Closed;
  return recorder->record(event);
}

}  // namespace brellix::observability
