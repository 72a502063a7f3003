// Self restart: the request through the process entry's requester, and the
// last step of a restarting stop run in a child process: a delegated exit
// code, or a new copy started with the same arguments and standard error.
#include "effects/self_restart.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "testkit/temp_dir.h"

namespace brellix::effects {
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

bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SelfRestart, DelegatedRestartExitsWithTheCodeAndStartsNothing) {
  brellix::testing::TempDir dir;
  const auto marker = dir.path() / "started";
  auto result = run_in_child([&] {
    if (set_restart_exit_code(0) || set_restart_exit_code(256)) return 90;
    if (!set_restart_exit_code(75)) return 91;
    if (set_restart_exit_code(80)) return 92;  // set once only
    RestartLaunch launch{"/bin/sh", {"-c", "echo x > '" + marker.string() + "'"}, std::nullopt};
    auto outcome = prepare_self_restart(launch);
    return outcome ? *outcome : 93;
  });
  EXPECT_EQ(result.exit_code, 75);
  EXPECT_EQ(result.stderr_text, "BRELLIX_SELF_RESTART_DELEGATED exit_code=75\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SelfRestart, NewCopyGetsTheSameArgumentsAndTheGivenStandardError) {
  brellix::testing::TempDir dir;
  const auto marker = dir.path() / "arguments";
  int copy_stderr[2];
  ASSERT_EQ(pipe(copy_stderr), 0);
  auto result = run_in_child([&] {
    const std::string script = "printf '%s|' \"$@\" > '" + marker.string() + "'; echo copy-stderr >&2";
    RestartLaunch launch{"/bin/sh", {"-c", script, "sh", "serve", "--data-root", "/data root"}, copy_stderr[1]};
    auto outcome = prepare_self_restart(launch);
    return outcome ? *outcome : 93;
  });
  close(copy_stderr[1]);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(brellix::testing::read_file(marker), "serve|--data-root|/data root|");
  EXPECT_EQ(read_all(copy_stderr[0]), "copy-stderr\n");
  close(copy_stderr[0]);
}

TEST(SelfRestart, CopyThatCannotStartIsAnError) {
  auto result = run_in_child([] {
    RestartLaunch launch{"/nonexistent/brellix", {"serve"}, std::nullopt};
    auto outcome = prepare_self_restart(launch);
    return outcome ? 10 : 20;
  });
  EXPECT_EQ(result.exit_code, 20);
}

TEST(SelfRestart, CurrentLaunchIsThisProgramWithItsArguments) {
  auto launch = current_restart_launch(7);
  ASSERT_TRUE(launch);
  EXPECT_TRUE(launch->executable.is_absolute());
  EXPECT_EQ(launch->executable.filename(), "brellix-test-effects");
  auto argv = ::testing::internal::GetArgvs();
  EXPECT_EQ(launch->arguments, std::vector<std::string>(argv.begin() + 1, argv.end()));
  EXPECT_EQ(launch->stderr_fd, 7);
}

struct FakeRequester : RestartRequester {
  int requests = 0;
  bool stopping = false;
  bool request_restart() override {
    ++requests;
    if (stopping) return false;
    stopping = true;
    return true;
  }
};

TEST(SelfRestart, ScheduleAsksTheRequesterOnce) {
  FakeRequester requester;
  EXPECT_TRUE(schedule_self_restart(requester));
  EXPECT_EQ(requester.requests, 1);
  auto again = schedule_self_restart(requester);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SelfRestartError::AlreadyStopping);
  EXPECT_EQ(describe(again.error()), "server is already stopping");
}

}  // namespace
}  // namespace brellix::effects
