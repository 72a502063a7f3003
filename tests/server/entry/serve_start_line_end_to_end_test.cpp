// The built program says on standard output, once, where clients connect,
// where the administration page is and whether it asks for a password; an
// OpenNap endpoint it cannot listen on is said on standard error with its
// address, port and the system's reason, in the start line, and on the
// dashboard's listener status.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fcntl.h>
#include <spawn.h>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

extern char** environ;

namespace brellix::testing {
namespace {

using admin::testing::ask;

class ServeStartLineTest : public ServeFixture {
 protected:
  // The server with its standard output and standard error in files of
  // their own.
  int serve_apart(std::uint16_t admin_port) {
    std::vector<std::string> args{program_.string(), "serve", "--data-root", root_.string(), "--admin-bind",
                                  "127.0.0.1:" + std::to_string(admin_port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    children_.push_back(pid);
    log_ = err_;
    return pid;
  }

  std::filesystem::path out_ = logs_.path() / "stdout.txt";
  std::filesystem::path err_ = logs_.path() / "stderr.txt";
};

TEST_F(ServeStartLineTest, SaysWhereClientsConnectWhereThePageIsAndWhatCannotListen) {
  // A second endpoint on a port another program holds.
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor holder(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t held = holder.local_endpoint().port();
  prepare_data_root([held](settings::OpenNapSettings& s) {
    s.endpoints.push_back(settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), held});
  });
  const std::uint16_t admin_port = free_loopback_port();
  const int server = serve_apart(admin_port);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_until([&] { return read_file(out_).find('\n') != std::string::npos; }, std::chrono::seconds(20),
                         std::chrono::milliseconds(50)))
      << read_file(err_);

  const std::string out = read_file(out_);
  const std::string open = "127.0.0.1:" + std::to_string(port_);
  const std::string busy = "127.0.0.1:" + std::to_string(held);
  EXPECT_EQ(out, "Brellix Server is running. Clients connect to " + open + "; cannot listen on " + busy +
                     " (Address already in use). The administration page is http://127.0.0.1:" +
                     std::to_string(admin_port) +
                     "/ (no administrator password is set: anyone on this computer can open it).\n");
  EXPECT_NE(read_file(err_).find("BRELLIX_OPENNAP_BIND_FAILED address=127.0.0.1 port=" + std::to_string(held) +
                                 " error=Address already in use\n"),
            std::string::npos)
      << read_file(err_);
  EXPECT_EQ(read_file(err_).find("Brellix Server is running"), std::string::npos);

  const auto listeners = ask(admin_port, "GET", "/api/v1/status/zozi-diz-listeners");
  ASSERT_EQ(listeners.status, 200u) << listeners.body;
  EXPECT_NE(listeners.body.find(R"("port":)" + std::to_string(held) +
                                R"(,"state":"error","errorId":"OPENNAP_BIND_FAILED","errorText":"Address already in use")"),
            std::string::npos)
      << listeners.body;
  EXPECT_NE(listeners.body.find(R"("dataPlaneState":"degraded")"), std::string::npos) << listeners.body;
  stop_server(server);
}

TEST_F(ServeStartLineTest, SaysThatThePageAsksForAPassword) {
  prepare_data_root();
  ASSERT_NO_FATAL_FAILURE(store_operator_credential(settings::AdminExposure::Loopback));
  const std::uint16_t admin_port = free_loopback_port();
  const int server = serve_apart(admin_port);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_until([&] { return read_file(out_).find('\n') != std::string::npos; }, std::chrono::seconds(20),
                         std::chrono::milliseconds(50)))
      << read_file(err_);
  EXPECT_EQ(read_file(out_), "Brellix Server is running. Clients connect to 127.0.0.1:" + std::to_string(port_) +
                                 ". The administration page is http://127.0.0.1:" + std::to_string(admin_port) +
                                 "/ (it asks for the administrator password).\n");
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing
