#include "support/event_line.h"
#include "support/stderr_reader.h"

#include "testkit/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brellix::support {
namespace {

// Points fd 2 at another descriptor for the lifetime of the object.
class StderrRedirect {
 public:
  explicit StderrRedirect(int target) : saved_(::dup(STDERR_FILENO)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(target, STDERR_FILENO), STDERR_FILENO);
  }
  ~StderrRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

 private:
  int saved_;
};

// A packet socket keeps the boundary of every write(2): each message read
// back is exactly what one write call carried.
class PacketCapture {
 public:
  PacketCapture() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    const int size = 1 << 20;
    ::setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~PacketCapture() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  int writer() const { return fds_[1]; }

  // Every message written so far, one string per write call.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::recv(fds_[0], buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        return out;
      }
      out.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(EventLine, EachLineIsOneWriteEndingInALineFeed) {
  PacketCapture capture;
  {
    const StderrRedirect redirect(capture.writer());
    write_event_line("BRELLIX_GUILD_DEGRADED error_id=relay-failure-notice");
    write_event_line("BRELLIX_SETTINGS_MAX_SESSIONS_CLAMPED previous=70000 ceiling=65535");
    write_event_line("BRELLIX_RESIDENT_ALREADY_RUNNING");
    write_event_line("BRELLIX_LINK_FAILED error=");
    write_event_line("BRELLIX_SHUTDOWN_DEGRADED link-notify error=");
    write_event_line("OPENNAP_LISTENER_DROPPED reason=permit\n");
    write_event_line(std::string(100'000, 'x'));  // far past PIPE_BUF, still one write
  }
  std::vector<std::string> expected = {
      "BRELLIX_GUILD_DEGRADED error_id=relay-failure-notice\n",
      "BRELLIX_SETTINGS_MAX_SESSIONS_CLAMPED previous=70000 ceiling=65535\n",
      "BRELLIX_RESIDENT_ALREADY_RUNNING\n",
      "BRELLIX_LINK_FAILED error=\n",
      "BRELLIX_SHUTDOWN_DEGRADED link-notify error=\n",
      "OPENNAP_LISTENER_DROPPED reason=permit\n",
  };
  expected.emplace_back(100'000, 'x');
  expected.back().push_back('\n');
  EXPECT_EQ(capture.messages(), expected);
}

TEST(EventLine, WritingToAClosedStderrDoesNotDisturbTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // no reader: writes fail with EPIPE (SIGPIPE ignored below)
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  {
    const StderrRedirect redirect(fds[1]);
    errno = 1234;
    write_event_line("BRELLIX_TEST_DROPPED a=b");
    EXPECT_EQ(errno, 1234);
  }
  ::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

// With the default SIGPIPE action a write to a pipe without a reader would end
// the process; the writer must survive it. Runs in a child process, so that a
// regression kills only the child.
TEST(EventLineDeathTest, AStderrPipeWithoutReaderDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0) {
          std::_Exit(2);
        }
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        write_event_line("BRELLIX_TEST_DROPPED a=b");
        write_event_line("BRELLIX_TEST_DROPPED again");
        // No SIGPIPE of the writer's own is left pending for a later unblock.
        sigset_t pending;
        sigpending(&pending);
        std::_Exit(sigismember(&pending, SIGPIPE) == 1 ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Lines from 100 to 6,000 bytes, so some pass the pipe's atomic limit.
std::string interleave_payload(int thread, int line) {
  return std::string(100 + static_cast<std::size_t>((line * 37 + thread * 11) % 5900), static_cast<char>('a' + thread));
}

constexpr int kInterleaveThreads = 8;
constexpr int kInterleaveLines = 400;

void write_lines_from_many_threads() {
  std::vector<std::thread> threads;
  for (int t = 0; t < kInterleaveThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kInterleaveLines; ++i) {
        const std::string thread_text = std::to_string(t);
        const std::string line_text = std::to_string(i);
        const std::string body = interleave_payload(t, i);
        write_event_line("BRELLIX_TEST_APPLIED thread=" + thread_text + " line=" + line_text + " body=" + body);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

// Every line whole, each thread's in its own order, none lost.
void expect_whole_lines(std::istream& in) {
  std::string line;
  std::map<int, int> next_line;
  int total = 0;
  while (std::getline(in, line)) {
    int thread = -1;
    int number = -1;
    char body[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "BRELLIX_TEST_APPLIED thread=%d line=%d body=%1s", &thread, &number, body), 3)
        << line.substr(0, 80);
    ASSERT_EQ(line, "BRELLIX_TEST_APPLIED thread=" + std::to_string(thread) + " line=" + std::to_string(number) +
                        " body=" + interleave_payload(thread, number));
    EXPECT_EQ(number, next_line[thread]++);
    ++total;
  }
  EXPECT_EQ(total, kInterleaveThreads * kInterleaveLines);
}

TEST(EventLine, LinesFromManyThreadsNeverInterleave) {
  const testing::TempDir dir;
  const auto path = dir.path() / "stderr.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    const StderrRedirect redirect(fd);
    write_lines_from_many_threads();
  }
  ::close(fd);
  std::ifstream in(path);
  expect_whole_lines(in);
}

// With the pipe's reader held, short lines are written side by side and long
// ones alone: neither may cut into the other.
TEST(EventLine, LinesFromManyThreadsNeverInterleaveOnAHeldPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string read_back;
  std::thread reader([&read_back, read_end = ends[0]] {
    char buffer[8192];
    for (ssize_t got; (got = ::read(read_end, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      read_back.append(buffer, static_cast<std::size_t>(got));
    }
  });
  {
    const StderrRedirect redirect(ends[1]);
    set_stderr_reader_held(true);
    write_lines_from_many_threads();
    set_stderr_reader_held(false);
  }
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  std::istringstream in(read_back);
  expect_whole_lines(in);
}

}  // namespace
}  // namespace brellix::support
