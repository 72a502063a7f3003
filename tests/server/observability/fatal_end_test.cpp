#include "observability/fatal_end.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "observability/diagnostic_log.h"
#include "observability/stderr_tee.h"
#include "testkit/temp_dir.h"

namespace brellix::observability {
namespace {

using testing::TempDir;

struct Ended {
  int signal = 0;  // the signal that ended the child, 0 for an exit
  int code = -1;   // its exit code
  std::string console;
};

// Runs `end` in a forked child whose console is a file and whose standard
// error is the tee's pipe, as in the server, with the fatal-end lines
// installed; answers how the child ended and what reached its console.
Ended run_child(const TempDir& dir, const std::function<void()>& end) {
  const auto console = dir.path() / "console.txt";
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    static DiagnosticLog log;
    install_fatal_end_lines();
    if (!install_stderr_tee(log)) ::_exit(90);
    end();
    ::_exit(91);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  Ended ended;
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  if (WIFEXITED(status)) ended.code = WEXITSTATUS(status);
  ended.console = testing::read_file(console);
  return ended;
}

void throw_boom() { throw std::runtime_error("boom\nsecond line"); }
// What escapes here meets the noexcept and calls terminate.
void call_noexcept(void (*call)()) noexcept { call(); }

int* volatile null_target = nullptr;

TEST(FatalEndTest, EachFatalEndWritesOneLineToTheConsoleAndEndsAsItWould) {
  struct Case {
    const char* name;
    std::function<void()> end;
    int signal;
    std::string line;
  };
  const Case cases[] = {
      {"uncaught exception", [] { call_noexcept(throw_boom); }, SIGABRT,
       "BRELLIX_SERVE_FATAL reason=terminate error=boom\\x0asecond line\n"},
      {"terminate without exception", [] { std::terminate(); }, SIGABRT,
       "BRELLIX_SERVE_FATAL reason=terminate error=no active exception\n"},
      {"abort", [] { std::abort(); }, SIGABRT, "BRELLIX_SERVE_FATAL reason=signal signal=SIGABRT\n"},
      {"signal sent", [] { ::kill(::getpid(), SIGBUS); }, SIGBUS,
       "BRELLIX_SERVE_FATAL reason=signal signal=SIGBUS\n"},
      {"signal raised", [] { ::raise(SIGFPE); }, SIGFPE, "BRELLIX_SERVE_FATAL reason=signal signal=SIGFPE\n"},
      {"illegal instruction", [] { ::raise(SIGILL); }, SIGILL, "BRELLIX_SERVE_FATAL reason=signal signal=SIGILL\n"},
      {"fault", [] { *null_target = 1; }, SIGSEGV, "BRELLIX_SERVE_FATAL reason=signal signal=SIGSEGV\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Ended ended = run_child(dir, c.end);
    EXPECT_EQ(ended.console, c.line);
#if defined(__SANITIZE_ADDRESS__)
    // A fault goes on to the sanitizer's own handler, which reports it and
    // exits instead.
    if (std::string_view(c.name) == "fault") continue;
#endif
    EXPECT_EQ(ended.signal, c.signal) << "exit code " << ended.code;
  }
}

}  // namespace
}  // namespace brellix::observability
