// A connected loopback TCP pair on one io_context, for the tests of the
// plain stream and its linger hold, and what the client end sees of the
// server end's close.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <sys/socket.h>

namespace brellix::listener::testing {

struct TcpPair {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client{io};
  boost::asio::ip::tcp::socket server{io};
  TcpPair() {
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

// Whether the client end sees the server end closed (end of stream) within
// a second: real time, since the end is the kernel's.
inline bool closed_by_peer(boost::asio::ip::tcp::socket& client) {
  pollfd poll_fd{client.native_handle(), POLLIN, 0};
  if (::poll(&poll_fd, 1, 1000) != 1) return false;
  char byte = 0;
  return ::recv(client.native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
}

// Whether nothing (no byte, no end) reaches the client end within 50 ms.
inline bool still_open(boost::asio::ip::tcp::socket& client) {
  pollfd poll_fd{client.native_handle(), POLLIN, 0};
  return ::poll(&poll_fd, 1, 50) == 0;
}

}  // namespace brellix::listener::testing
