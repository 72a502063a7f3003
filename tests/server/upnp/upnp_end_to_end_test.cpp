// The built server with UPnP switched on, in a network namespace of its own
// behind miniupnpd (tests/tools/upnp_gateway.sh): its listener port shows in
// the gateway's lease file with the description "Brellix", and after SIGTERM
// the mapping is gone before the process exits with 0.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::upnp {
namespace {

using brellix::testing::wait_catching_sigterm;
using brellix::testing::wait_exit;

class ServeUpnpTest : public brellix::testing::ServeFixture {
 protected:
  void TearDown() override {
    if (!gateway_dir_.empty()) {
      const int stopped = run_script({gateway_script(), gateway_dir_.string(), "stop"});
      if (stopped > 0) (void)wait_exit(stopped);
    }
    ServeFixture::TearDown();
  }
  static std::string gateway_script() { return BRELLIX_UPNP_GATEWAY_SCRIPT; }
  int run_script(std::vector<std::string> argv) {
    const int fd = ::open((logs_.path() / "gateway-stop.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = platform::spawn_child(argv, fd);
    ::close(fd);
    return pid ? *pid : -1;
  }
  std::filesystem::path gateway_dir_;
};

TEST_F(ServeUpnpTest, TheListenerPortIsMappedAndRemovedBeforeTheExit) {
  if (auto missing = no_private_namespace()) GTEST_SKIP() << *missing;
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.upnp_enabled = true;
    settings.endpoints = {settings::SocketEndpoint{settings::IpAddress::v4(0, 0, 0, 0), 6699}};
  });
  if (HasFatalFailure()) return;
  gateway_dir_ = dir_.path() / "gateway";
  const auto leases = gateway_dir_ / "leases";
  const auto log = logs_.path() / "serve.log";
  log_ = log;
  const std::string script =
      "\"$0\" \"$1\" || exit 9\n"
      "exec \"$2\" serve --data-root \"$3\" --admin-bind 127.0.0.1:0\n";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto spawned = platform::spawn_child({"/usr/bin/env", "unshare", "-rn", "sh", "-c", script, gateway_script(),
                                        gateway_dir_.string(), program_.string(), root_.string()},
                                       fd);
  ::close(fd);
  ASSERT_TRUE(spawned);
  const int server = *spawned;
  children_.push_back(server);
  ASSERT_TRUE(wait_catching_sigterm(server)) << server_log();

  std::string mapped;
  (void)brellix::testing::wait_until(
      [&] {
        mapped = std::filesystem::exists(leases) ? brellix::testing::read_file(leases) : std::string();
        return mapped.find("TCP:6699:") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  ASSERT_NE(mapped.find("TCP:6699:10.0.0.2:6699:"), std::string::npos) << mapped << server_log();
  EXPECT_NE(mapped.find(":Brellix"), std::string::npos) << mapped;

  ::kill(server, SIGTERM);
  EXPECT_EQ(wait_exit(server), 0) << server_log();
  // Only the server deletes the mapping, so its absence now means the
  // removal ran before the exit.
  const std::string after = std::filesystem::exists(leases) ? brellix::testing::read_file(leases) : std::string();
  EXPECT_EQ(after.find(":6699:"), std::string::npos) << after;
}

}  // namespace
}  // namespace brellix::upnp
