// The built program started without an administration address: its
// listener follows the stored exposure while it runs. Set to lan, the
// listener moves to 0.0.0.0 on the port it had; back to loopback, to
// 127.0.0.1 again. (The default address is held by the test, so the start
// falls back to a loopback port of the system's choice and never takes the
// default port of a real installation.)
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "settings/store/admin_access.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;

// The IPv4 listening sockets on `port`: the addresses in /proc/net/tcp's
// hexadecimal form ("00000000" for 0.0.0.0, "0100007F" for 127.0.0.1).
std::vector<std::string> listening_addresses(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::vector<std::string> addresses;
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.substr(local.find(':') + 1) == wanted) addresses.push_back(local.substr(0, local.find(':')));
  }
  return addresses;
}

class ServeAdminRebindTest : public ServeFixture {};

TEST_F(ServeAdminRebindTest, ListenerFollowsTheExposureWhenNoAddressWasGiven) {
  prepare_data_root();
  ASSERT_NO_FATAL_FAILURE(store_operator_credential(settings::AdminExposure::Loopback));
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor holder(context);
  boost::system::error_code held;
  holder.open(boost::asio::ip::tcp::v4(), held);
  if (!held) holder.bind({boost::asio::ip::make_address("127.0.0.1"), 38080}, held);
  if (!held) holder.listen(1, held);  // taken by someone else: the start falls back all the same

  log_ = logs_.path() / "server.log";
  const int server = run({"serve", "--data-root", root_.string()}, log_);
  ASSERT_GT(server, 0);
  children_.push_back(server);
  // The recovery address of the degraded start (or, should the default port
  // be free after all, the page line).
  const std::regex page(R"((?:"recoveryAddress":"|administration page is http://)127\.0\.0\.1:([0-9]+))");
  std::smatch found;
  std::string text;
  ASSERT_TRUE(wait_until([&] { return std::regex_search(text = server_log(), found, page); }, kDefaultWaitBound,
                         std::chrono::milliseconds(50)))
      << server_log();
  const auto admin_port = static_cast<std::uint16_t>(std::stoi(found[1].str()));
  ASSERT_NE(admin_port, 38080);
  ASSERT_TRUE(wait_until([&] { return connects(admin_port); }, kDefaultWaitBound, std::chrono::milliseconds(50)));
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(admin_port) + "\r\n";
  admin::testing::Answer login;
  const auto operator_headers = admin::testing::log_in_operator(
      admin_port, origin, R"({"username":"operator","password":"operator-pass"})", login);
  ASSERT_TRUE(operator_headers) << login.status << " " << login.body << server_log();
  const std::string& cookie = operator_headers->cookie;
  const std::string& csrf = operator_headers->csrf;

  // Each exposure in turn, and the address the listener then has.
  struct Step {
    std::string_view exposure;
    std::string_view address;
  };
  for (const Step step : {Step{"lan", "00000000"}, Step{"loopback", "0100007F"}}) {
    auto current = ask(admin_port, "GET", "/api/v1/admin/settings/admin-access", cookie + origin);
    ASSERT_EQ(current.status, 200u) << current.body;
    const auto tag = current.header("ETag");
    ASSERT_TRUE(tag);
    auto put = ask(admin_port, "PUT", "/api/v1/admin/settings/admin-access",
                   cookie + origin + csrf + "Content-Type: application/json\r\nIf-Match: " + *tag + "\r\n",
                   R"({"exposure":")" + std::string(step.exposure) +
                       R"(","passwordEnabled":true,"username":"","password":""})");
    ASSERT_EQ(put.status, 200u) << step.exposure << " " << put.body << server_log();
    EXPECT_TRUE(wait_until([&] { return listening_addresses(admin_port) == std::vector<std::string>{std::string(step.address)}; },
                           kDefaultWaitBound, std::chrono::milliseconds(50)))
        << step.exposure << ": " << ::testing::PrintToString(listening_addresses(admin_port)) << "\n" << server_log();
    EXPECT_TRUE(wait_until([&] { return connects(admin_port); }, kDefaultWaitBound, std::chrono::milliseconds(50)));
  }
  EXPECT_EQ(server_log().find("BRELLIX_ADMIN_REBIND_DEGRADED"), std::string::npos) << server_log();
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing
