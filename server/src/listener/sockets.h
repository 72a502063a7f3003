// Socket set-up shared by every TCP listener of the server and by the
// outbound dials of links and guild peers: binding a listening socket,
// the IPv6 wildcard twins of the configured endpoints, TCP keepalive on an
// accepted socket, and the outbound connect over every resolved address.
// Functions are safe on any thread; the sockets belong to their caller.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/select.h"
#include "settings/store/ip_address.h"
#include "session_command/peer_address.h"
#include "settings/tuning_documents.h"

namespace brellix::listener {

using Acceptor = boost::asio::ip::tcp::acceptor;
using Socket = boost::asio::ip::tcp::socket;

// The remote end of an accepted socket; nothing when the socket no longer
// has one (the peer reset it before it was read).
std::optional<session_command::PeerAddress> remote_peer_address(const Socket& socket);

// A listening socket for `endpoint`: close-on-exec, IPV6_V6ONLY on IPv6,
// SO_REUSEADDR (a restart must not wait for old connections in TIME_WAIT;
// a port held by a live listener still fails), bound, listening with a
// backlog of 1024, non-blocking. The first failing step's error; no socket
// is left open then.
std::expected<Acceptor, boost::system::error_code> bind_listener_socket(const boost::asio::any_io_executor& executor,
                                                                        const settings::SocketEndpoint& endpoint);

// With IPv6 listening on, every 0.0.0.0 endpoint of a non-zero port gains a
// `::` twin of the same port at the end, unless the list already has one.
std::vector<settings::SocketEndpoint> expand_ipv6_wildcard_endpoints(std::vector<settings::SocketEndpoint> endpoints,
                                                                     bool listen_ipv6);

// The distinct addresses of the expanded endpoints, in order of first appearance.
std::vector<settings::IpAddress> listener_addresses(const std::vector<settings::SocketEndpoint>& endpoints,
                                                    bool listen_ipv6);

// SO_KEEPALIVE with TCP_KEEPIDLE `time_secs` and TCP_KEEPINTVL `interval_secs`.
// On a listening socket, every socket it accepts has them from the start.
boost::system::error_code apply_keepalive(Socket& socket, const settings::TcpKeepaliveSettings& keepalive);
boost::system::error_code apply_keepalive(Acceptor& acceptor, const settings::TcpKeepaliveSettings& keepalive);

// TCP_NODELAY: a reply of several small frames, each its own write (a search's
// results and then its end), leaves at once instead of waiting behind the
// peer's delayed acknowledgement of the first one. On a listening socket,
// every socket it accepts has it from the start.
boost::system::error_code apply_no_delay(Socket& socket);
boost::system::error_code apply_no_delay(Acceptor& acceptor);

struct DialError {
  boost::system::error_code code;
  std::string text;  // "could not resolve to any address", or the last connect error
};

// Resolves `host` and tries its addresses in the resolver's order; the first
// connection that succeeds, else the last connect error.
runtime::Awaitable<std::expected<Socket, DialError>> dial_outbound(std::string host, std::uint16_t port);

}  // namespace brellix::listener
