// The last line of the built server: a fatal signal sent to a running server
// leaves its one fixed line on the console (the test's serve.log, which the
// tee of the dying process no longer copies to) and the signal's exit
// status; every other end leaves its own line last: the stop line, or a
// failed start's JSON line.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "testkit/serve_fixture.h"

namespace brellix::entry {
namespace {

using testing::wait_catching_sigterm;
using testing::wait_exit;

class ServeFatalEndTest : public testing::ServeFixture {};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ServeFatalEndTest, AFatalSignalLeavesItsLineAndItsExitStatus) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  struct Case {
    int signal;
    std::string line;
  };
  const Case cases[] = {
      {SIGSEGV, "BRELLIX_SERVE_FATAL reason=signal signal=SIGSEGV\n"},
      {SIGABRT, "BRELLIX_SERVE_FATAL reason=signal signal=SIGABRT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_ = logs_.path() / ("serve-" + std::to_string(c.signal) + ".log");
    const int server = serve(log_);
    ASSERT_GT(server, 0);
    ASSERT_TRUE(wait_accepting()) << server_log();
    ASSERT_TRUE(wait_catching_sigterm(server));
    ASSERT_EQ(::kill(server, c.signal), 0);
    EXPECT_EQ(wait_exit(server), 128 + c.signal) << server_log();
    const std::string log = server_log();
    EXPECT_EQ(count_of(log, "BRELLIX_SERVE_FATAL"), 1u) << log;
    EXPECT_TRUE(log.ends_with(c.line)) << log;
    EXPECT_EQ(log.find("BRELLIX_SERVE_STOPPED"), std::string::npos) << log;
  }
}

TEST_F(ServeFatalEndTest, AStopEndsWithTheStopLineAndAFailedStartWithItsOwnLine) {
  // A data root that is a file: the start fails with its one JSON line, the
  // whole of its output.
  testing::write_file(root_, "not a folder");
  log_ = logs_.path() / "failed.log";
  const int failed = serve(log_);
  ASSERT_GT(failed, 0);
  EXPECT_EQ(wait_exit(failed), 1) << server_log();
  EXPECT_TRUE(server_log().starts_with(R"({"stage":"acquire-data-root-lock",)")) << server_log();
  EXPECT_EQ(count_of(server_log(), "\n"), 1u) << server_log();

  std::filesystem::remove(root_);
  prepare_data_root();
  if (HasFatalFailure()) return;
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  stop_server(server);
  EXPECT_TRUE(server_log().ends_with("BRELLIX_SERVE_STOPPED exit_code=0\n")) << server_log();
  EXPECT_EQ(server_log().find("BRELLIX_SERVE_FATAL"), std::string::npos) << server_log();
}

}  // namespace
}  // namespace brellix::entry
