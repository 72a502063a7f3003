// The built program's administration bootstrap: a time zone the web
// interface could not show ends the start with its line and exit code 1,
// after the parts already running have stopped; the data root is left as
// it was, so the next start on it serves.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using namespace std::chrono_literals;

// The child takes the environment of the test while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* saved = std::getenv("TZ")) saved_ = saved;
    ::setenv("TZ", zone, 1);
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> saved_;
};

class ServeAdminBootstrapTest : public ServeFixture {};

TEST_F(ServeAdminBootstrapTest, AnInvalidTimeZoneEndsTheStartWithItsLine) {
  prepare_data_root();
  ASSERT_FALSE(HasFatalFailure());
  log_ = logs_.path() / "bad-zone.log";
  int server = 0;
  {
    ScopedTimeZone zone("Bad Zone");
    server = serve(log_);
  }
  ASSERT_GT(server, 0);
  // A start that serves on instead is killed at the limit and fails here.
  int status = 0;
  int ended = 0;
  (void)wait_until(
      [&] {
        ended = ::waitpid(server, &status, WNOHANG);
        return ended != 0;
      },
      30s, 50ms);
  ASSERT_EQ(ended, server) << "the server did not end:\n" << server_log();
  ASSERT_TRUE(WIFEXITED(status)) << server_log();
  EXPECT_EQ(WEXITSTATUS(status), 1) << server_log();
  const std::string log = server_log();
  EXPECT_NE(log.find("failed to initialize administration bootstrap: server timezone identifier is invalid\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("BRELLIX_ADMIN_BOOTSTRAP_DEGRADED"), std::string::npos) << log;
  EXPECT_FALSE(connects(port_)) << log;

  // The lock is free and main.sqlite intact: a start with a valid zone serves.
  log_ = logs_.path() / "good-zone.log";
  {
    ScopedTimeZone zone("UTC");
    server = serve(log_);
  }
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  ServeClient boss(port_);
  EXPECT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing
