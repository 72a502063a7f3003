// The peer address of a TCP endpoint, for the client streams and listeners
// that read it off a socket. Apart from peer_address.h so that the records
// carrying a PeerAddress stay free of networking headers. Safe on any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "session_command/peer_address.h"

namespace brellix::session_command {

// IPv4 and IPv6 endpoints keep their family; the port is the endpoint's.
PeerAddress peer_address_of(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace brellix::session_command
