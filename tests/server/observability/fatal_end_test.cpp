#include "observability/fatal_end.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
    // A signal sent to the process may be taken by the tee's thread: its
    // handler writes the line and ends the process while this thread waits
    // here; a child that nothing ends dies of the alarm, which the case
    // reports as the wrong signal.
    ::alarm(5);
    for (;;) ::pause();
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
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer the store through a null pointer is the sanitizer's
    // to report (the undefined-behaviour check, or its own fault handler
    // writing to the console) before or after our line; the normal build
    // checks it.
    if (std::string_view(c.name) == "fault") continue;
#endif
    TempDir dir;
    const Ended ended = run_child(dir, c.end);
    EXPECT_EQ(ended.console, c.line);
    EXPECT_EQ(ended.signal, c.signal) << "exit code " << ended.code;
  }
}

// The process-wide diagnostic log, on in a child that then dies of a signal:
// its file gets the line with the log's own timestamp, and only while the
// switch is on.
TEST(FatalEndTest, TheDiagnosticLogGetsTheLineWhileItsSwitchIsOn) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    TempDir dir;
    const auto logs = dir.path() / "logs";
    const Ended ended = run_child(dir, [&] {
      const auto now = std::chrono::system_clock::now();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      start_diagnostic_log(logs, static_cast<std::uint64_t>(seconds) + 3600);
      diagnostic_log().offer_stderr_line("BRELLIX_FATAL_PROBE written");
      // The file exists once the writer has written the probe.
      for (int i = 0; i < 500 && !std::filesystem::exists(logs) ; ++i) ::usleep(10'000);
      for (int i = 0; i < 500; ++i) {
        bool written = false;
        for (const auto& entry : std::filesystem::directory_iterator(logs)) {
          written = written || testing::read_file(entry.path()).find("PROBE") != std::string::npos;
        }
        if (written) break;
        ::usleep(10'000);
      }
      if (!on) diagnostic_log().set_switch(0);
      ::raise(SIGFPE);
    });
    EXPECT_EQ(ended.signal, SIGFPE);
    EXPECT_EQ(ended.console, "BRELLIX_SERVE_FATAL reason=signal signal=SIGFPE\n");
    std::string logged;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) logged += testing::read_file(entry.path());
    // "YYYY-MM-DD HH:MM:SS BRELLIX_FATAL_PROBE written\n", then the line.
    const std::string probe = " BRELLIX_FATAL_PROBE written\n";
    ASSERT_EQ(logged.find(probe), 19u) << logged;
    const std::string line = "BRELLIX_SERVE_FATAL reason=signal signal=SIGFPE\n";
    if (!on) {
      EXPECT_EQ(logged.size(), 19u + probe.size()) << logged;
      continue;
    }
    ASSERT_EQ(logged.size(), 2 * 20u + probe.size() - 1 + line.size()) << logged;
    const std::string fatal = logged.substr(19u + probe.size());
    EXPECT_EQ(fatal.substr(20), line) << logged;
    // The same local date and hour as the probe's, written a moment before.
    EXPECT_EQ(fatal.substr(0, 13), logged.substr(0, 13)) << logged;
    EXPECT_EQ(fatal[4], '-');
    EXPECT_EQ(fatal[16], ':');
    EXPECT_EQ(fatal[19], ' ');
  }
}

}  // namespace
}  // namespace brellix::observability
