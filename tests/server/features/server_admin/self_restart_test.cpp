// Self restart: the request side (scheduled once, refused while a stop is
// under way) and the last step of a restarting stop, run in a child process
// because the restart exit code is set once per process: a delegated exit
// code starts nothing; otherwise the running executable is started with the
// given arguments.
#include "features/server_admin/self_restart.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/restart_request.h"

namespace brellix::features {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[512];
  while (true) {
    auto n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

struct ChildResult {
  int exit_code = -1;
  std::string stderr_text;
};

// Runs `body` in a forked child whose standard error is captured; the
// child's exit code is what `body` answers.
ChildResult run_in_child(const std::function<int()>& body) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    _exit(body());
  }
  close(pipe_fds[1]);
  ChildResult result;
  result.stderr_text = read_all(pipe_fds[0]);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

TEST(SelfRestart, DelegatedRestartAnswersTheCodeAndStartsNothing) {
  auto result = run_in_child([] {
    if (set_restart_exit_code(0) || set_restart_exit_code(256)) return 90;
    if (!set_restart_exit_code(75)) return 91;
    if (set_restart_exit_code(80)) return 92;  // set once only
    bool started = false;
    auto outcome = prepare_self_restart({"serve"}, [&started](const std::vector<std::string>&) {
      started = true;
      return std::expected<int, std::string>(1);
    });
    if (started) return 94;
    return outcome ? *outcome : 93;
  });
  EXPECT_EQ(result.exit_code, 75);
  EXPECT_EQ(result.stderr_text, "BRELLIX_SELF_RESTART_DELEGATED exit_code=75\n");
}

TEST(SelfRestart, NewCopyIsThisProgramWithTheGivenArguments) {
  std::vector<std::string> started_with;
  auto outcome = prepare_self_restart({"serve", "--data-root", "/data root"},
                                      [&started_with](const std::vector<std::string>& argv) {
                                        started_with = argv;
                                        return std::expected<int, std::string>(4242);
                                      });
  if (restart_exit_code()) GTEST_SKIP() << "the process-wide restart exit code is set";
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, 0);
  ASSERT_EQ(started_with.size(), 4u);
  EXPECT_EQ(std::filesystem::path(started_with[0]), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(std::vector<std::string>(started_with.begin() + 1, started_with.end()),
            (std::vector<std::string>{"serve", "--data-root", "/data root"}));

  auto refused = prepare_self_restart({"serve"}, [](const std::vector<std::string>&) {
    return std::expected<int, std::string>(std::unexpected(std::string("Resource temporarily unavailable")));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to spawn new process: Resource temporarily unavailable");
}

TEST(SelfRestart, ScheduleRaisesTheStopOnceAndRefusesWhileStopping) {
  int stops = 0;
  platform::RestartRequest request([&stops] { ++stops; });
  EXPECT_TRUE(schedule_self_restart(request));
  EXPECT_TRUE(request.requested());
  EXPECT_EQ(stops, 1);
  auto again = schedule_self_restart(request);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SelfRestartError::AlreadyStopping);
  EXPECT_EQ(describe(again.error()), "server is already stopping");
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace brellix::features
