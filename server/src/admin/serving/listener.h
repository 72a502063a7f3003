// The administration listener: the accept operation the serve loop calls for
// each connection. Per peer it chooses plain HTTP, TLS or refusal: loopback
// peers, and every peer while the exposure is loopback, get plain HTTP; a
// peer outside loopback under lan or external exposure gets TLS while HTTPS
// for remote administrators is usable and is closed unanswered otherwise
// (no administrator password or session cookie ever crosses a network in
// clear). TLS handshakes run in tasks of their own, at most 32 at once and 4
// per peer address (an IPv6 peer by its /64); at most 256 connections from
// peers outside loopback and 256 from loopback peers are open at once, and
// 32 of them from one source address (an IPv6 peer by its /64). When a new
// connection finds no place, the connection of its source or its side that
// has waited longest for a request head is closed for it, so that idle or
// slow sockets never keep a request out; one line a minute at most counts
// those closes. A connection that still finds no place is closed without a
// byte written and without a log line.
// One listener per serve; `accept` is called by the serve task only, the
// handshake tasks run on the same executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "admin/access/access.h"
#include "admin/http/connection.h"
#include "listener/sockets.h"

namespace brellix::features {
struct AdminCertificateStore;
}

namespace brellix::admin {

struct AdminListenerLimits {
  std::uint64_t handshake_permits = 32;
  std::size_t handshakes_per_address = 4;
  std::size_t remote_connections = 256;
  std::size_t loopback_connections = 256;
  std::size_t connections_per_source = 32;
  std::chrono::seconds handshake_timeout{10};
};

enum class AdminTransport : std::uint8_t { Plain, Tls, Refuse };

// The choice for one peer. `https_usable`: HTTPS for remote administrators
// is on, its settings were read and an unexpired certificate is installed.
AdminTransport choose_admin_transport(AdminExposure exposure, const boost::asio::ip::address& peer,
                                      bool https_usable);

// Tests stand in for LAN and remote peers by mapping the socket's real
// peer address; the server passes none.
using PeerAddressOverride = std::function<Endpoint(const Endpoint&)>;

std::shared_ptr<http::ConnectionSource> new_admin_listener(listener::Acceptor acceptor,
                                                           std::shared_ptr<AdminAccessState> access,
                                                           std::shared_ptr<features::AdminCertificateStore> https,
                                                           PeerAddressOverride peer_override = {},
                                                           AdminListenerLimits limits = {});

}  // namespace brellix::admin
