#include "listener/sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include "loopback.h"
#include "testkit/loopback_port.h"

namespace brellix::listener {
namespace {

using namespace testing;

settings::SocketEndpoint endpoint(std::string_view address, std::uint16_t port) {
  return settings::SocketEndpoint{*settings::parse_ip_address(address), port};
}

TEST(ListenerEndpoints, IPv6WildcardTwinsAreAddedOnlyForTheIPv4WildcardOnce) {
  struct Case {
    std::vector<settings::SocketEndpoint> input;
    bool listen_ipv6;
    std::vector<settings::SocketEndpoint> expected;
  };
  const Case cases[] = {
      {{endpoint("0.0.0.0", 8888), endpoint("0.0.0.0", 8888)},
       true,
       {endpoint("0.0.0.0", 8888), endpoint("0.0.0.0", 8888), endpoint("::", 8888)}},
      {{endpoint("0.0.0.0", 8888), endpoint("::", 8888)}, true, {endpoint("0.0.0.0", 8888), endpoint("::", 8888)}},
      {{endpoint("192.168.1.5", 8888), endpoint("0.0.0.0", 0)},
       true,
       {endpoint("192.168.1.5", 8888), endpoint("0.0.0.0", 0)}},
      {{endpoint("0.0.0.0", 8888)}, false, {endpoint("0.0.0.0", 8888)}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_ipv6_wildcard_endpoints(c.input, c.listen_ipv6), c.expected);

  auto addresses = listener_addresses(
      {endpoint("0.0.0.0", 8888), endpoint("0.0.0.0", 9999), endpoint("127.0.0.1", 8888)}, true);
  EXPECT_EQ(addresses, (std::vector<settings::IpAddress>{*settings::parse_ip_address("0.0.0.0"),
                                                         *settings::parse_ip_address("127.0.0.1"),
                                                         *settings::parse_ip_address("::")}));
}

class SocketsTest : public ::testing::Test {
 protected:
  static runtime::Scheduler::Options options() {
    runtime::Scheduler::Options o;
    o.worker_threads = 2;
    return o;
  }
  runtime::Scheduler scheduler_{options()};
};

TEST_F(SocketsTest, BindingSetsItsOptionsAndAHeldPortFails) {
  auto first = bind_listener_socket(scheduler_.executor(), loopback());
  ASSERT_TRUE(first);
  int fd = first->native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  int reuse = 0;
  socklen_t length = sizeof reuse;
  ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
  EXPECT_EQ(reuse, 1);

  auto second = bind_listener_socket(scheduler_.executor(), loopback(port_of(*first)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().value(), EADDRINUSE);
}

// What every test that hands a port to code binding it relies on: a port the
// test holds is bound by the listener on loopback and on the IPv4 wildcard,
// again after a close, while a socket of anyone else (a client's own port on
// any loopback address, a server without SO_REUSEADDR) cannot take it;
// nothing listening, a connection is refused.
TEST_F(SocketsTest, AHeldTestPortIsTheListenersAloneAndRefusesWhenNothingListens) {
  const std::uint16_t port = brellix::testing::free_loopback_port();
  const auto taken_by_another = [port](const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &other.sin_addr);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&other), sizeof other) == 0;
    ::close(fd);
    return bound;
  };
  EXPECT_FALSE(taken_by_another("127.0.0.1"));
  EXPECT_FALSE(taken_by_another("127.0.0.2"));
  EXPECT_FALSE(taken_by_another("0.0.0.0"));
  EXPECT_EQ(connect_client(port), -1);
  for (const char* address : {"127.0.0.1", "0.0.0.0", "127.0.0.1"}) {
    {
      auto bound = bind_listener_socket(scheduler_.executor(), endpoint(address, port));
      ASSERT_TRUE(bound) << address << ": " << bound.error().message();
      const int reached = connect_client(port);
      EXPECT_NE(reached, -1) << address;
      if (reached != -1) ::close(reached);
    }
    EXPECT_EQ(connect_client(port), -1) << address;
    EXPECT_FALSE(taken_by_another("127.0.0.1")) << address;
  }
}

TEST_F(SocketsTest, AnIPv6WildcardListenerTakesNoIPv4Peers) {
  // The kernel picks the IPv6 port among those free for IPv6 only; another
  // program of the run may hold the same port for IPv4 (then a connect
  // reaches it and the IPv4 bind below fails), so such a port is passed over.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto v6 = bind_listener_socket(scheduler_.executor(), endpoint("::", 0));
    if (!v6) GTEST_SKIP() << "no IPv6 on this machine";
    int only = 0;
    socklen_t length = sizeof only;
    ::getsockopt(v6->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &length);
    EXPECT_EQ(only, 1);
    const int reached = connect_client(port_of(*v6));
    // The IPv4 wildcard can share the port.
    auto v4 = bind_listener_socket(scheduler_.executor(), endpoint("0.0.0.0", port_of(*v6)));
    if (!v4 && v4.error().value() == EADDRINUSE) {
      if (reached != -1) ::close(reached);
      continue;
    }
    EXPECT_TRUE(v4);
    EXPECT_EQ(reached, -1);  // 127.0.0.1 is not served by ::
    return;
  }
  FAIL() << "every IPv6 port the kernel gave was held for IPv4";
}

// The dial's outcome as the block_on result: nothing on success, else the error.
runtime::Awaitable<std::optional<DialError>> dial(std::string host, std::uint16_t port) {
  auto dialing = dial_outbound(std::move(host), port);
  auto result = co_await std::move(dialing);
  std::optional<DialError> error;
  if (!result) error = result.error();
  co_return error;
}

TEST_F(SocketsTest, DialTriesTheResolvedAddressesAndNamesAnUnresolvableHost) {
  auto acceptor = bind_listener_socket(scheduler_.executor(), loopback());
  ASSERT_TRUE(acceptor);
  auto connected = scheduler_.block_on(dial("127.0.0.1", port_of(*acceptor)));
  ASSERT_TRUE(connected);
  EXPECT_FALSE(*connected);

  auto unresolvable = scheduler_.block_on(dial("no-such-host.invalid", 8888));
  ASSERT_TRUE(unresolvable && *unresolvable);
  EXPECT_EQ((*unresolvable)->text, "could not resolve to any address");

  auto refused = scheduler_.block_on(dial("127.0.0.1", brellix::testing::free_loopback_port()));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->code, boost::asio::error::connection_refused);
}

}  // namespace
}  // namespace brellix::listener
