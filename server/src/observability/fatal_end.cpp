#include "observability/fatal_end.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>

#include "observability/diagnostic_log.h"
#include "observability/event_line.h"
#include "observability/stderr_tee.h"
#include "support/civil_date.h"

namespace brellix::observability {
namespace {

struct FatalSignal {
  int number;
  std::string_view line;
};

constexpr std::array<FatalSignal, 5> kFatalSignals{{
    {SIGSEGV, "BRELLIX_SERVE_FATAL reason=signal signal=SIGSEGV\n"},
    {SIGABRT, "BRELLIX_SERVE_FATAL reason=signal signal=SIGABRT\n"},
    {SIGBUS, "BRELLIX_SERVE_FATAL reason=signal signal=SIGBUS\n"},
    {SIGFPE, "BRELLIX_SERVE_FATAL reason=signal signal=SIGFPE\n"},
    {SIGILL, "BRELLIX_SERVE_FATAL reason=signal signal=SIGILL\n"},
}};

// The actions in place before ours, restored before a fault meets its
// instruction again. Written once at install, before any handler can run.
std::array<struct sigaction, kFatalSignals.size()> previous_actions{};

// Set by the first fatal end that writes its line: a terminate handler's
// abort, or a second thread's fault, then writes none.
std::atomic_flag line_written = ATOMIC_FLAG_INIT;

// A stack for the handler of the installing thread, so that a stack overflow
// there still gets its line.
constexpr std::size_t kAlternateStackBytes = 64 * 1024;
alignas(16) char alternate_stack[kAlternateStackBytes];

// Async-signal-safe: write(2) only, retried on EINTR and short writes.
void write_all(int fd, std::string_view line) noexcept {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Appends `digits` decimal digits of `value` (zero-padded).
char* put_digits(char* out, std::int64_t value, int digits) noexcept {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + digits;
}

// "YYYY-MM-DD HH:MM:SS " of a local time given as seconds since 1970, as the
// diagnostic log stamps its lines; async-signal-safe (no localtime).
char* put_timestamp(char* out, std::int64_t local_seconds) noexcept {
  std::int64_t days = local_seconds / 86400;
  std::int64_t rest = local_seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const support::CivilDate date = support::civil_from_days(days);
  out = put_digits(out, date.year, 4);
  *out++ = '-';
  out = put_digits(out, date.month, 2);
  *out++ = '-';
  out = put_digits(out, date.day, 2);
  *out++ = ' ';
  out = put_digits(out, rest / 3600, 2);
  *out++ = ':';
  out = put_digits(out, rest / 60 % 60, 2);
  *out++ = ':';
  out = put_digits(out, rest % 60, 2);
  *out++ = ' ';
  return out;
}

// The console, then the diagnostic log's file while its switch is on, with
// the log's timestamp. Async-signal-safe.
void write_fatal_line(std::string_view line) noexcept {
  write_all(console_descriptor(), line);
  const FatalLogTarget target = fatal_log_target();
  if (target.fd < 0) return;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0 ||
      static_cast<std::uint64_t>(now.tv_sec) >= target.switch_until_unix_seconds) {
    return;
  }
  char stamped[2048];
  char* end = put_timestamp(stamped, now.tv_sec + target.utc_offset_seconds);
  const std::size_t room = sizeof stamped - static_cast<std::size_t>(end - stamped);
  if (line.size() > room) return;
  for (const char c : line) *end++ = c;
  write_all(target.fd, std::string_view(stamped, static_cast<std::size_t>(end - stamped)));
}

void on_fatal_signal(int number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  std::size_t index = 0;
  while (index < kFatalSignals.size() && kFatalSignals[index].number != number) ++index;
  if (index == kFatalSignals.size()) return;
  if (!line_written.test_and_set()) write_fatal_line(kFatalSignals[index].line);
  // Sent from outside (kill, raise, abort): nothing would repeat it, so it is
  // raised again, with the default action, and delivered once this handler
  // returns (it is blocked until then). A fault repeats by itself when the
  // instruction runs again, and meets the action that was there before.
  const bool sent = info == nullptr || info->si_code <= 0;
  if (sent) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)::sigaction(number, &fallback, nullptr);
    (void)::raise(number);
  } else {
    (void)::sigaction(number, &previous_actions[index], nullptr);
  }
  errno = saved_errno;
}

[[noreturn]] void on_terminate() noexcept {
  if (!line_written.test_and_set()) {
    try {
      write_fatal_line(terminate_line());
    } catch (...) {
      write_fatal_line("BRELLIX_SERVE_FATAL reason=terminate error=unknown exception\n");
    }
  }
  std::abort();
}

}  // namespace

std::string terminate_line() {
  std::string error = "no active exception";
  if (auto escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& thrown) {
      error = thrown.what();
    } catch (...) {
      error = "unknown exception";
    }
  }
  return "BRELLIX_SERVE_FATAL reason=terminate error=" + bounded_client_text(error) + "\n";
}

void install_fatal_end_lines() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    const bool on_stack = ::sigaltstack(&stack, nullptr) == 0;
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_sigaction = on_fatal_signal;
      action.sa_flags = SA_SIGINFO | (on_stack ? SA_ONSTACK : 0);
      sigemptyset(&action.sa_mask);
      (void)::sigaction(kFatalSignals[i].number, &action, &previous_actions[i]);
    }
    std::set_terminate(on_terminate);
  });
}

}  // namespace brellix::observability
