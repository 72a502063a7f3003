#include "observability/diagnostic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// The file of the current local day, reopened when the day changes.
class DailyFile {
 public:
  explicit DailyFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~DailyFile() { close(); }

  bool write(runtime::SystemTime time, std::string_view text) {
    const std::string name = diagnostic_log_file_name(time);
    if (fd_ < 0 || name != name_) {
      close();
      fd_ = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd_ < 0) return false;
      name_ = name;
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

DiagnosticLog::~DiagnosticLog() { stop(std::chrono::seconds(5)); }

bool DiagnosticLog::is_active() const {
  const auto now = support::unix_seconds(clock_.now());
  return now >= 0 && static_cast<std::uint64_t>(now) < switch_.load();
}

void DiagnosticLog::offer_stderr_line(std::string_view line) {
  // Before the writer starts, the switch has not been loaded yet: the line
  // waits in the ring and is judged by its time once it is.
  if (started_.load() && !is_active()) return;
  std::string text;
  if (support::is_valid_utf8(line)) {
    text.assign(line);
  } else {
    std::size_t offset = 0;
    while (offset < line.size()) {
      auto cp = support::next_code_point(line, offset);
      if (cp) {
        support::append_utf8(text, *cp);
      } else {
        support::append_utf8(text, U'\uFFFD');
        ++offset;
      }
    }
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
  if (text.size() <= 7 || !std::string_view(text).starts_with("BRELLIX_")) return;
  queue(Line{clock_.now(), std::move(text), true});
}

void DiagnosticLog::append(std::string_view line) { queue(Line{clock_.now(), std::string(line), false}); }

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
    writer->thread = std::thread([writer_state = writer, dir = logs_dir] {
      runtime::set_current_thread_name("diagnostic-log");
      DailyFile file(dir);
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
  // The kept lines from the tee count only when the switch was on at their
  // time; lines appended directly are always written.
  const std::uint64_t until = switch_.load();
  while (!early_.empty()) {
    Line& early = early_.front();
    const auto at = support::unix_seconds(early.time);
    if (!early.gated || (at >= 0 && static_cast<std::uint64_t>(at) < until)) {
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

std::string diagnostic_log_file_name(runtime::SystemTime t) {
  return "diagnostic-" + format_local_date_compact(t) + ".log";
}

}  // namespace brellix::observability
