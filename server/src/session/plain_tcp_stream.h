// A plain client stream made from a socket object that already belongs to the
// executor that will run the session: it stays registered with that
// executor's reactor as it is, with no handle given up and taken back.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "session/client_stream.h"

namespace brellix::session {

// Shared from the start: the listener's linger hold shares the stream with
// the session, and a stream made shared here needs no separate count block.
std::shared_ptr<ClientStream> make_plain_tcp_stream(boost::asio::ip::tcp::socket socket);

}  // namespace brellix::session
