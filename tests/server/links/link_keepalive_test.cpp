// Keepalive on outbound link sockets: the configured idle time and interval
// reach the socket, and a refused setting is reported while the link goes on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "links/supervision/link_keepalive.h"
#include "links/supervision/link_supervisor.h"
#include "runtime/scheduler.h"
#include "server/links/link_store_fixture.h"

namespace brellix::links {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

TEST(LinkKeepalive, TheConfiguredIdleTimeAndIntervalReachTheSocket) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  ::testing::internal::CaptureStderr();
  apply_link_keepalive(socket, settings::TcpKeepaliveSettings{77, 13});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const int fd = socket.native_handle();
  EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 77);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 13);
}

// The supervisor dials a listening peer with an idle time the system
// refuses (0): the refusal is written and the login still goes out.
class LinkKeepaliveDialTest : public testing::LinkStoreTest {};

TEST_F(LinkKeepaliveDialTest, ARefusedSettingIsReportedAndTheLoginGoesOn) {
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size), 0);

  auto row = testing::server("beta.test", ntohs(address.sin_port));
  row.lan_override_ip = "127.0.0.1";
  ASSERT_TRUE(add_linked_server(repo_, row, true));
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  LinkSupervisionInputs inputs;
  inputs.database = database_;
  inputs.repository = repo_;
  inputs.clock = &scheduler.clock();
  inputs.pool = &scheduler.blocking_pool();
  inputs.server_name = "alpha.test";
  inputs.ports = {8888};
  inputs.console_name = "op";
  inputs.remote_users = registry::RemoteUserTable::create();
  inputs.random = [] { return std::uint16_t{41}; };
  inputs.keepalive = settings::TcpKeepaliveSettings{0, 10};

  ::testing::internal::CaptureStderr();
  auto supervisor = LinkSupervisor::start(std::move(inputs), scheduler.executor());
  ASSERT_TRUE(supervisor->runtime()->local_identity);  // not the degraded runtime
  pollfd waiting{listening, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
  const int peer = ::accept(listening, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The login's first bytes arrive after the keepalive step.
  pollfd reading{peer, POLLIN, 0};
  EXPECT_EQ(::poll(&reading, 1, 5000), 1);
  char first = 0;
  EXPECT_EQ(::recv(peer, &first, 1, 0), 1);
  EXPECT_TRUE(scheduler.block_on(supervisor->stop(std::chrono::seconds(5))).value());
  const std::string written = ::testing::internal::GetCapturedStderr();
  ::close(peer);
  ::close(listening);
  EXPECT_NE(written.find("BRELLIX_LINK_KEEPALIVE_DEGRADED error="), std::string::npos) << written;
}

}  // namespace
}  // namespace brellix::links
