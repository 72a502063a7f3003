#include "observability/stderr_tee.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/thread_name.h"
#include "support/event_line.h"
#include "support/stderr_reader.h"

namespace brellix::observability {
namespace {

constexpr int kPipeBytes = 1 << 20;
constexpr std::size_t kReadBytes = 8192;
constexpr std::chrono::milliseconds kDrainedPause{4};

struct Tee {
  int saved = -1;      // the replaced standard error, close-on-exec
  int pipe_write = -1; // the pipe's own write end (fd 2 is a copy of it)
  std::thread reader;
};

std::mutex tee_mutex;  // guards tee
Tee* tee = nullptr;
// The installed tee's `saved`, or -1; readable without the lock (from a
// signal handler). Published after the tee is in place, withdrawn after
// standard error is the console again and before `saved` is closed.
std::atomic<int> console_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Lines that writers lost to a full pipe are reported once the reader has
// caught up, straight to the console and the log (not through the pipe).
void report_dropped_lines(int console, DiagnosticLog* log, std::uint64_t& reported) {
  const std::uint64_t dropped = support::stderr_lines_dropped();
  if (dropped == reported) return;
  reported = dropped;
  const std::string line = "BRELLIX_STDERR_TEE_DEGRADED dropped_lines=" + std::to_string(dropped);
  write_all(console, (line + "\n").data(), line.size() + 1);
  log->offer_stderr_line(line);
}

// `reported` is the drop count when the tee was installed: read there, not
// when this thread first runs, since writers may already lose lines before it
// is scheduled.
void copy_lines(int read_end, int console, DiagnosticLog* log, std::uint64_t reported) {
  runtime::set_current_thread_name("stderr-tee");
  std::string pending;
  char buffer[kReadBytes];
  for (;;) {
    const ssize_t got = ::read(read_end, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    // Every whole line read goes to the console in one write.
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      log->offer_stderr_line(std::string_view(pending.data() + start, end - start));
      start = end + 1;
    }
    write_all(console, pending.data(), start);
    pending.erase(0, start);
    report_dropped_lines(console, log, reported);
    // Drained: pause before the next read, so that lines written meanwhile
    // wait in the pipe and are read together, rather than each writer waking
    // this thread for its own line. The pipe holds far more than a pause's
    // worth of lines.
    if (static_cast<std::size_t>(got) < sizeof buffer) std::this_thread::sleep_for(kDrainedPause);
  }
  if (!pending.empty()) {
    pending.push_back('\n');
    write_all(console, pending.data(), pending.size());
    log->offer_stderr_line(std::string_view(pending).substr(0, pending.size() - 1));
  }
  // A reader that stops before the tee is restored leaves writers a pipe
  // without a reader: they block SIGPIPE again from here on.
  support::set_stderr_reader_held(false);
  ::close(read_end);
}

}  // namespace

bool install_stderr_tee(DiagnosticLog& log) {
  std::lock_guard lock(tee_mutex);
  if (tee != nullptr) return true;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "BRELLIX_STDERR_TEE_DEGRADED stage=pipe error=%s\n", std::strerror(errno));
    return false;
  }
  (void)::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  (void)::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) {
    std::fprintf(stderr, "BRELLIX_STDERR_TEE_DEGRADED stage=dup error=%s\n", std::strerror(errno));
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  auto* installed = new Tee{saved, ends[1], {}};
  try {
    installed->reader = std::thread(copy_lines, ends[0], saved, &log, support::stderr_lines_dropped());
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "BRELLIX_STDERR_TEE_DEGRADED stage=thread error=%s\n", error.what());
    ::close(ends[0]);
    ::close(ends[1]);
    ::close(saved);
    delete installed;
    return false;
  }
  std::fflush(stderr);
  ::dup2(ends[1], 2);
  support::set_stderr_reader_held(true);
  tee = installed;
  console_fd.store(saved);
  return true;
}

void restore_stderr_tee() {
  Tee* installed = nullptr;
  {
    std::lock_guard lock(tee_mutex);
    installed = std::exchange(tee, nullptr);
  }
  if (installed == nullptr) return;
  std::fflush(stderr);
  support::set_stderr_reader_held(false);
  ::dup2(installed->saved, 2);
  console_fd.store(-1);
  ::close(installed->pipe_write);
  installed->reader.join();
  ::close(installed->saved);
  delete installed;
}

int console_descriptor() noexcept {
  const int fd = console_fd.load();
  return fd >= 0 ? fd : 2;
}

int console_stderr_for_child() {
  std::lock_guard lock(tee_mutex);
  return tee != nullptr ? tee->saved : 2;
}

}  // namespace brellix::observability
