// The one way a test gets a loopback port for code that binds a configured
// port itself (a listener the settings name, an administration address on
// the command line, a supervisor's group): the port stays this test
// process's own until the process ends, so nothing else can take it between
// the pick and the bind.
// Any test thread; the held sockets are guarded by one mutex.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <vector>

namespace brellix::testing {

// A loopback port held by a probe socket that stays bound (SO_REUSEADDR,
// close-on-exec, never listening) until the test process ends.
//
// What it gives: the server under test binds and listens on the port as
// usual (its listeners set SO_REUSEADDR, on 127.0.0.1, 0.0.0.0 or `::`),
// again after a restart or a move back; a connection to the port is refused
// whenever nothing listens on it, so "the port no longer accepts" is a sound
// check; no other process's bind to port 0, no outgoing connection's local
// port and no other test's pick lands on it meanwhile. A probe released at
// once let another test's server, or any client connection's local port,
// take the port first: the bind then failed with "Address already in use",
// or a client reached another test's server. The probe is bound to the
// wildcard address, not 127.0.0.1: a probe on 127.0.0.1 alone left the port
// free on every other loopback address, so a client bound to 127.0.0.2 with
// port 0 (the per-address tests open a thousand such) could be given it,
// and a server's bind of 0.0.0.0 on the port then failed.
inline std::uint16_t free_loopback_port() {
  static std::mutex mutex;  // guards held
  static std::vector<int> held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // No test can go on without its port; say why rather than hand out 0.
    std::perror("free_loopback_port");
    std::abort();
  }
  std::lock_guard lock(mutex);
  held.push_back(fd);
  return ntohs(address.sin_port);
}

}  // namespace brellix::testing
