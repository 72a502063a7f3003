#include "support/event_line.h"
#include "support/stderr_reader.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace brellix::support {
namespace {

// Serialises writers so that a line the kernel accepted only in part is
// finished before another thread's line starts. A line that the pipe of a
// held reader takes whole (at most PIPE_BUF bytes: all of it or nothing) needs
// no such care, and its writers share the lock; every other writer, and a
// change of the reader flag, holds it alone. Leaf lock: nothing else is taken
// while it is held.
std::shared_mutex& stderr_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

// Set while standard error is a pipe whose reader stays open (guarded by
// `stderr_mutex`): no write can then raise SIGPIPE, and a line costs one
// system call instead of four.
bool stderr_reader_held = false;

// A pipe on standard error whose reader has gone raises SIGPIPE, which by
// default ends the process. While a line is written, SIGPIPE is blocked in the
// writing thread; one that the write itself raised is taken off again, while
// one that was already pending is left for its owner.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    blocked_ = pthread_sigmask(SIG_BLOCK, &sigpipe, &previous_) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!blocked_) {
      return;
    }
    if (broken_pipe_ && !was_pending_) {
      sigset_t sigpipe;
      sigemptyset(&sigpipe);
      sigaddset(&sigpipe, SIGPIPE);
      const timespec no_wait{};
      while (sigtimedwait(&sigpipe, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void saw_broken_pipe() noexcept { broken_pipe_ = true; }

 private:
  sigset_t previous_{};
  bool blocked_ = false;
  bool was_pending_ = false;
  bool broken_pipe_ = false;
};

// The whole line goes out in one write(2) call; only a short write (a full
// pipe, a signal) makes a second call for the rest. Errors are dropped: there
// is nowhere left to report them.
std::atomic<std::uint64_t> dropped_lines{0};

// Writes `line`, again for the rest of a short write.
void write_whole(std::string_view line, SigpipeGuard* sigpipe) noexcept {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EPIPE && sigpipe) sigpipe->saw_broken_pipe();
      if (errno == EAGAIN || errno == EWOULDBLOCK) dropped_lines.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void write_to_stderr(std::string_view line) noexcept {
  const int saved_errno = errno;
  try {
    if (line.size() <= PIPE_BUF) {
      const std::shared_lock shared(stderr_mutex());
      if (stderr_reader_held) {
        write_whole(line, nullptr);
        errno = saved_errno;
        return;
      }
    }
    const std::lock_guard lock(stderr_mutex());
    std::optional<SigpipeGuard> sigpipe;
    if (!stderr_reader_held) sigpipe.emplace();
    write_whole(line, sigpipe ? &*sigpipe : nullptr);
  } catch (...) {
    // Locking failed; the line is lost rather than the caller disturbed.
  }
  errno = saved_errno;
}

}  // namespace

void set_stderr_reader_held(bool held) {
  const std::lock_guard lock(stderr_mutex());
  stderr_reader_held = held;
}

std::uint64_t stderr_lines_dropped() noexcept { return dropped_lines.load(std::memory_order_relaxed); }

void write_event_line(std::string_view line) {
  if (line.ends_with('\n')) {
    write_to_stderr(line);
    return;
  }
  try {
    std::string terminated;
    terminated.reserve(line.size() + 1);
    terminated.append(line);
    terminated.push_back('\n');
    write_to_stderr(terminated);
  } catch (...) {
    // Out of memory while building the line: drop it.
  }
}

}  // namespace brellix::support
