#include "observability/diagnostic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <optional>
#include <thread>

#include "observability/event_line.h"
#include "observability/writer_thread.h"
#include "runtime/queue.h"
#include "runtime/thread_name.h"
#include "support/time_text.h"
#include "support/unicode.h"

namespace brellix::observability {

struct DiagnosticLog::Writer {
  Writer(runtime::BoundedSender<Line> s, runtime::QueueReceiver<Line> r)
      : sender(std::move(s)), receiver(std::move(r)) {}
  std::optional<runtime::BoundedSender<Line>> sender;  // dropped at stop
  runtime::QueueReceiver<Line> receiver;
  std::thread thread;
  detail::DoneFlag done;
};

namespace {

// The process-wide log's file for the fatal lines (see FatalLogTarget):
// written by its writer thread, read by signal handlers.
std::atomic<int> fatal_copy_fd{-1};
std::atomic<std::int64_t> fatal_utc_offset{0};
std::atomic<const DiagnosticLog*> fatal_copy_log{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free);

// Points the fatal lines' descriptor at `fd`, the file just opened.
void publish_fatal_copy(int fd, runtime::SystemTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (localtime_r(&seconds, &local) != nullptr) fatal_utc_offset.store(local.tm_gmtoff);
  const int current = fatal_copy_fd.load();
  if (current >= 0) {
    (void)::dup3(fd, current, O_CLOEXEC);
  } else if (const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3); copy >= 0) {
    fatal_copy_fd.store(copy);
  }
}

// The file of the current local day, reopened when the day changes.
class DailyFile {
 public:
  DailyFile(std::filesystem::path dir, bool publish) : dir_(std::move(dir)), publish_(publish) {}
  ~DailyFile() { close(); }

  bool write(runtime::SystemTime time, std::string_view text) {
    const std::string name = diagnostic_log_file_name(time);
    if (fd_ < 0 || name != name_) {
      close();
      fd_ = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd_ < 0) return false;
      name_ = name;
      if (publish_) publish_fatal_copy(fd_, time);
    }
    return detail::write_all(fd_, text);
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::filesystem::path dir_;
  std::string name_;
  int fd_ = -1;
  bool publish_ = false;  // the process-wide log's file
};

std::string stamped(runtime::SystemTime time, std::string_view text) {
  std::string line = format_local_timestamp(time);
  line.push_back(' ');
  line.append(text);
  if (!line.ends_with('\n')) line.push_back('\n');
  return line;
}

}  // namespace

DiagnosticLog::DiagnosticLog(WallClock clock) : clock_(clock) {}

DiagnosticLog::~DiagnosticLog() {
  const DiagnosticLog* self = this;
  fatal_copy_log.compare_exchange_strong(self, nullptr);
  stop(std::chrono::seconds(5));
}

bool DiagnosticLog::is_active() const {
  const auto now = support::unix_seconds(clock_.now());
  return now >= 0 && static_cast<std::uint64_t>(now) < switch_.load();
}

void DiagnosticLog::offer_stderr_line(std::string_view line) {
  // Before the writer starts, the switch has not been loaded yet: the line
  // waits in the ring and is judged by its time once it is.
  if (started_.load() && !is_active()) return;
  std::string text = support::decode_utf8_lossy(line);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
  if (text.size() <= 7 || !std::string_view(text).starts_with("BRELLIX_")) return;
  queue(Line{clock_.now(), std::move(text)});
}

void DiagnosticLog::queue(Line item) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (!writer_) {
    if (early_.size() == kEarlyLineCapacity) {
      early_.pop_front();
      dropped_.fetch_add(1);
    }
    early_.push_back(std::move(item));
    return;
  }
  if (!writer_->sender || !writer_->sender->try_send(std::move(item))) dropped_.fetch_add(1);
}

void DiagnosticLog::start(const std::filesystem::path& logs_dir) {
  // The degraded line is written after the lock is released: through the
  // tee it comes back to this log and takes the lock again.
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    failure = start_locked(logs_dir);
  }
  if (!failure.empty()) write_event_line("BRELLIX_DIAGNOSTIC_LOG_DEGRADED stage=start error={}", failure);
}

std::string DiagnosticLog::start_locked(const std::filesystem::path& logs_dir) {
  if (writer_ || stopped_) return {};
  std::error_code error;
  std::filesystem::create_directories(logs_dir, error);
  if (error) return error.message();
  auto [sender, receiver] = runtime::make_bounded_queue<Line>(kQueueCapacity);
  auto writer = std::make_shared<Writer>(std::move(sender), std::move(receiver));
  try {
    const bool process_wide = this == &diagnostic_log();
    if (process_wide) fatal_copy_log.store(this);
    writer->thread = std::thread([writer_state = writer, dir = logs_dir, process_wide] {
      runtime::set_current_thread_name("diagnostic-log");
      DailyFile file(dir, process_wide);
      bool failing = false;
      while (true) {
        auto item = writer_state->receiver.blocking_receive();
        if (!item) break;
        const bool ok = file.write(item->time, stamped(item->time, item->text));
        // One degraded line per failing streak: the line itself comes back
        // here through the tee, and must not feed a loop.
        if (!ok && !failing) {
          write_event_line("BRELLIX_DIAGNOSTIC_LOG_DEGRADED stage=write error={}", std::strerror(errno));
        }
        failing = !ok;
      }
      writer_state->done.set();
    });
  } catch (const std::system_error& e) {
    return e.what();
  }
  // The kept lines count only when the switch was on at their time.
  const std::uint64_t until = switch_.load();
  while (!early_.empty()) {
    Line& early = early_.front();
    const auto at = support::unix_seconds(early.time);
    if (at >= 0 && static_cast<std::uint64_t>(at) < until) {
      if (!writer->sender->try_send(std::move(early))) dropped_.fetch_add(1);
    }
    early_.pop_front();
  }
  writer_ = std::move(writer);
  started_.store(true);
  return {};
}

bool DiagnosticLog::stop(std::chrono::milliseconds limit) {
  std::shared_ptr<Writer> writer;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    writer = std::move(writer_);
    if (writer) writer->sender.reset();
  }
  if (!writer) return true;
  // A writer that overruns the limit is detached; its thread owns a share
  // of the state and finishes on its own.
  return detail::finish_thread(writer->thread, writer->done, limit);
}

DiagnosticLog& diagnostic_log() {
  static DiagnosticLog log;
  return log;
}

void start_diagnostic_log(const std::filesystem::path& logs_dir, std::uint64_t switch_until_unix_seconds) {
  diagnostic_log().set_switch(switch_until_unix_seconds);
  diagnostic_log().start(logs_dir);
}

FatalLogTarget fatal_log_target() noexcept {
  FatalLogTarget target;
  const DiagnosticLog* log = fatal_copy_log.load();
  if (log == nullptr) return target;
  target.fd = fatal_copy_fd.load();
  target.switch_until_unix_seconds = log->switch_value();
  target.utc_offset_seconds = fatal_utc_offset.load();
  return target;
}

std::string diagnostic_log_file_name(runtime::SystemTime t) {
  return "diagnostic-" + format_local_date_compact(t) + ".log";
}

}  // namespace brellix::observability
