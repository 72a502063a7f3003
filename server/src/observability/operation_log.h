// The operation log: numbers each recorded event, serialises it and hands it
// to three sinks: operations.jsonl in the logs folder (thread
// "brellix-operation-file-writer", rotated daily to operations-YYYY-MM-DD.jsonl),
// the per-run store operations.sqlite (thread "brellix-operation-store",
// which also answers the snapshot and history queries of the log views) and
// the live feed. Health counters tell how the sinks fare.
// Thread-safety: every member may be called from any thread. `record` takes
// `mutex_` (numbering, serialising and the three pushes happen under it,
// so that sequence order is file, store and feed order); the queues' own
// locks are taken inside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observability/activity.h"
#include "observability/operation_event.h"
#include "observability/operation_feed.h"
#include "observability/wall_clock.h"

namespace brellix::observability {

// The answer of record_operation_event.
enum class OperationQueueResult : std::uint8_t { Closed = 0, Full = 1, Unserializable = 2, Queued = 255 };

struct OperationLogHealth {
  std::atomic<bool> file_unhealthy{false};
  std::atomic<std::uint64_t> file_enqueue_dropped_events{0};
  std::atomic<std::uint64_t> file_worker_io_failures{0};
  std::atomic<bool> operation_unhealthy{false};
  std::atomic<std::uint64_t> operation_failures{0};
};

enum class ManagedOperationLogErrorKind : std::uint8_t {
  AuditWriterStartup,
  DirectoryUnavailable,
  WriterThreadStart,
  StoppedBeforeReadiness,
  FileUnavailable,
};

struct ManagedOperationLogError {
  ManagedOperationLogErrorKind kind = ManagedOperationLogErrorKind::FileUnavailable;
  std::string detail;  // the system error's text, or the audit writer's
};

// "managed operation log file is unavailable: ...", ...
std::string describe(const ManagedOperationLogError& error);

enum class OperationStoreError : std::uint8_t { Closed, Storage };

// Categories as a bit set: bit n is category code n.
using OperationCategoryMask = std::uint16_t;
inline constexpr OperationCategoryMask kAllOperationCategories = (1u << kOperationCategoryCount) - 1;
constexpr OperationCategoryMask category_bit(OperationCategory category) {
  return static_cast<OperationCategoryMask>(1u << static_cast<unsigned>(category));
}

struct OperationSnapshot {
  std::vector<std::string> events;    // oldest first
  OperationLogPosition position;      // epoch and the highest stored sequence (0 when none)
};

struct OperationHistory {
  std::vector<std::string> events;  // oldest first
  bool has_earlier = false;
};

struct OperationLogConfig {
  std::filesystem::path logs_dir;  // holds operations.jsonl
  std::filesystem::path run_dir;   // the per-run folder that holds operations.sqlite
  WallClock clock;
  std::size_t file_queue_capacity = 4096;
  std::size_t store_queue_capacity = 4096;
  std::size_t feed_capacity = 1024;
  // The store keeps at most this many events, dropping the oldest in steps
  // of 1,000, so that a long run cannot fill the temporary disk.
  std::uint64_t store_row_cap = 200'000;
};

class OperationLog {
 public:
  struct Private;

  // Starts both writer threads; waits for the file to open.
  static std::expected<std::shared_ptr<OperationLog>, ManagedOperationLogError> start(OperationLogConfig config);

  explicit OperationLog(std::unique_ptr<Private> impl);
  ~OperationLog();
  OperationLog(const OperationLog&) = delete;
  OperationLog& operator=(const OperationLog&) = delete;

  // Stamps the UTC time, numbers, serialises (with redaction) and queues the
  // event. Queued (255), or Closed, Full (the store's queue), Unserializable.
  // Never writes an event line: the caller reports a refusal.
  OperationQueueResult record(const OperationEvent& event);

  // The high 64 bits of a random version-4 UUID drawn at start. Only tests
  // read it (readers get it with each position); it reads the log's state,
  // which is complete only in operation_log.cpp.
  std::uint64_t epoch() const;

  OperationLogHealth& health();
  OperationFeed& feed();

  // Queries answered on the store's own thread; the caller blocks for the
  // answer, so call them from the blocking pool. `limit` is clamped to 1..1000.
  // Snapshot: the newest visible events after `after` when it carries this
  // run's epoch and a sequence not beyond the newest stored one, otherwise
  // the newest visible events.
  std::expected<OperationSnapshot, OperationStoreError> query_snapshot(std::optional<OperationLogPosition> after,
                                                                       OperationCategoryMask visible,
                                                                       std::size_t limit);
  // History: the visible events below `before`, newest `limit`, oldest first;
  // another epoch gives an empty page.
  std::expected<OperationHistory, OperationStoreError> query_history(OperationLogPosition before,
                                                                     OperationCategoryMask visible,
                                                                     std::size_t limit);

  // Refuses further events, closes the feed and lets both writers write
  // what they hold; true when both finished within `limit`.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Private> impl_;
};

// The handle that callers hold; copying it is cheap. Callers without a log
// record nothing.
using OperationRecorder = std::shared_ptr<OperationLog>;

// Queues the event on the recorder's log: Queued (255) or a refusal; Closed
// when there is no log.
OperationQueueResult record_operation_event(const OperationRecorder& recorder, const OperationEvent& event);

// "operations-YYYY-MM-DD.jsonl" of a UTC date "YYYY-MM-DD".
std::string rotated_operation_log_name(std::string_view utc_date);

}  // namespace brellix::observability
