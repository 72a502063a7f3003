// The diagnostic log: "BRELLIX_" event lines mirrored, with a local
// timestamp prefix, into the daily file logs/diagnostic-YYYYMMDD.log while
// the diagnostic-log switch is on. The standard-error tee feeds it through
// `offer_stderr_line`; the writer thread "brellix-diagnostic-log" does the
// file work. Lines that arrive before the writer starts wait in a small ring
// and are written at start.
// Thread-safety: every member may be called from any thread. Lock order:
// `mutex_` (sender and ring) before the queue's own lock; no event line is
// written while `mutex_` is held (it would come back here through the tee).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "observability/wall_clock.h"

namespace brellix::observability {

class DiagnosticLog {
 public:
  static constexpr std::size_t kQueueCapacity = 4096;
  static constexpr std::size_t kEarlyLineCapacity = 256;

  explicit DiagnosticLog(WallClock clock = {});
  ~DiagnosticLog();
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // The switch: the Unix time in seconds until which the log is on, 0 off.
  void set_switch(std::uint64_t until_unix_seconds) { switch_.store(until_unix_seconds); }
  std::uint64_t switch_value() const { return switch_.load(); }
  bool is_active() const;

  // The tee's entry: a line that, with invalid UTF-8 replaced and trailing
  // white space removed, is longer than 7 bytes and begins with "BRELLIX_"
  // is appended while the log is active. Before start such lines are kept
  // and written at start when the switch loaded then covers their time.
  // A full queue drops the line and counts it; nothing is written about it.
  void offer_stderr_line(std::string_view line);

  // Starts the writer on the logs folder (created when missing) and writes
  // the lines kept so far. A failure writes
  // "BRELLIX_DIAGNOSTIC_LOG_DEGRADED stage=start error=..." and leaves the
  // log collecting into its ring. Starting twice does nothing.
  void start(const std::filesystem::path& logs_dir);

  // Stops taking lines and waits up to `limit` for the writer to write what
  // it holds; true when it finished in time.
  bool stop(std::chrono::milliseconds limit);

  std::uint64_t dropped_lines() const { return dropped_.load(); }

 private:
  struct Writer;
  struct Line {
    runtime::SystemTime time;
    std::string text;
  };

  void queue(Line item);
  // The start under `mutex_`; answers the failure's text, empty on success.
  std::string start_locked(const std::filesystem::path& logs_dir);

  WallClock clock_;
  std::atomic<std::uint64_t> switch_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  std::deque<Line> early_;  // before start; guarded by mutex_
  std::shared_ptr<Writer> writer_;  // guarded by mutex_
  bool stopped_ = false;             // guarded by mutex_
};

// The process-wide log that the tee, the settings loader and the log-output
// route share.
DiagnosticLog& diagnostic_log();

// Starts the process-wide log on the logs folder of the data root.
void start_diagnostic_log(const std::filesystem::path& logs_dir, std::uint64_t switch_until_unix_seconds);

// Where a dying process may add its last line to the process-wide log's
// file (see fatal_end.h), read without a lock from a signal handler: the
// descriptor of the file last written (one number for the process's life,
// pointed at each new daily file in place, so that it never names anything
// else; -1 before the first file), the switch, and the local time's offset
// from UTC at the last write, for the line's timestamp.
struct FatalLogTarget {
  int fd = -1;
  std::uint64_t switch_until_unix_seconds = 0;
  std::int64_t utc_offset_seconds = 0;
};
FatalLogTarget fatal_log_target() noexcept;

// "diagnostic-" + local YYYYMMDD + ".log".
std::string diagnostic_log_file_name(runtime::SystemTime t);

}  // namespace brellix::observability
