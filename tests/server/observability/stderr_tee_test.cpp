#include "observability/stderr_tee.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "support/event_line.h"
#include "testkit/temp_dir.h"

namespace brellix::observability {
namespace {

using testing::TempDir;

TEST(StderrTeeTest, EventLinesReachTheDiagnosticLogAndEveryLineTheConsole) {
  TempDir dir;
  DiagnosticLog log;
  const auto now = std::chrono::system_clock::now();
  log.set_switch(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                now.time_since_epoch()).count()) + 3600);
  log.start(dir.path() / "logs");

  // The "console": a file in place of the test's standard error.
  std::fflush(stderr);
  const int original = ::dup(2);
  const auto console = dir.path() / "console.txt";
  const int console_fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(console_fd, 2);
  ::close(console_fd);

  ASSERT_TRUE(install_stderr_tee(log));
  EXPECT_NE(console_stderr_for_child(), 2);
  std::fputs("BRELLIX_TEE_PROBE step=one\n", stderr);
  std::fputs("OPENNAP_TEE_PROBE step=two\n", stderr);
  std::fputs("plain text\nBRELLIX_TEE_PROBE step=three", stderr);
  restore_stderr_tee();
  EXPECT_EQ(console_stderr_for_child(), 2);

  std::fflush(stderr);
  ::dup2(original, 2);
  ::close(original);
  ASSERT_TRUE(log.stop(std::chrono::seconds(5)));

  EXPECT_EQ(testing::read_file(console),
            "BRELLIX_TEE_PROBE step=one\nOPENNAP_TEE_PROBE step=two\nplain text\nBRELLIX_TEE_PROBE step=three\n");
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "logs")) {
    logged += testing::read_file(entry.path());
  }
  EXPECT_NE(logged.find("BRELLIX_TEE_PROBE step=one"), std::string::npos) << logged;
  EXPECT_NE(logged.find("BRELLIX_TEE_PROBE step=three"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("OPENNAP_TEE_PROBE"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("plain text"), std::string::npos) << logged;
}

TEST(StderrTeeTest, EventLinesAreNotLoggedWhileTheSwitchIsOff) {
  TempDir dir;
  DiagnosticLog log;
  log.start(dir.path() / "logs");
  std::fflush(stderr);
  const int original = ::dup(2);
  const int sink = ::open("/dev/null", O_WRONLY);
  ::dup2(sink, 2);
  ::close(sink);
  ASSERT_TRUE(install_stderr_tee(log));
  std::fputs("BRELLIX_TEE_PROBE step=off\n", stderr);
  restore_stderr_tee();
  std::fflush(stderr);
  ::dup2(original, 2);
  ::close(original);
  ASSERT_TRUE(log.stop(std::chrono::seconds(5)));
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "logs")) {
    logged += testing::read_file(entry.path());
  }
  EXPECT_EQ(logged.find("BRELLIX_TEE_PROBE"), std::string::npos) << logged;
}

// A console that stops reading lets the pipe fill: writers lose lines
// instead of waiting, and the tee reports the count once it catches up.
TEST(StderrTeeTest, LinesLostToAFullPipeAreCountedAndReported) {
  TempDir dir;
  DiagnosticLog log;
  log.start(dir.path() / "logs");
  std::fflush(stderr);
  const int original = ::dup(2);
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  ::dup2(console[1], 2);
  ::close(console[1]);
  ASSERT_TRUE(install_stderr_tee(log));

  const std::uint64_t before = support::stderr_lines_dropped();
  const std::string line = "OPENNAP_TEE_FILLER " + std::string(200, 'x');
  for (int i = 0; i < 20'000 && support::stderr_lines_dropped() == before; ++i) support::write_event_line(line);
  EXPECT_GT(support::stderr_lines_dropped(), before);

  // The console reads again; the tee drains and reports.
  std::string seen;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(console[0], buffer, sizeof buffer);
      if (got <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
  });
  restore_stderr_tee();
  std::fflush(stderr);
  ::dup2(original, 2);
  ::close(original);
  reader.join();
  ::close(console[0]);
  ASSERT_TRUE(log.stop(std::chrono::seconds(5)));
  EXPECT_NE(seen.find("BRELLIX_STDERR_TEE_DEGRADED dropped_lines="), std::string::npos);
}

}  // namespace
// While the tee runs, event lines skip blocking SIGPIPE (its own reader holds
// the pipe open); once it is restored they must block it again, or a console
// pipe without a reader ends the process. Runs in a child process.
TEST(StderrTeeDeathTest, AfterTheTeeAConsolePipeWithoutReaderDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        ::dup2(fds[1], 2);
        DiagnosticLog log;
        if (!install_stderr_tee(log)) std::_Exit(4);
        support::write_event_line("BRELLIX_TEE_PROBE step=teed");
        restore_stderr_tee();
        ::close(fds[0]);
        support::write_event_line("BRELLIX_TEE_PROBE step=after");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace brellix::observability
