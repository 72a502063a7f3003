// A plain client stream with a linger hold: after the session has returned,
// the connection task admits a stream that is still open (kept for the
// linger after a refused login) to the server-wide close gate, or closes it
// at once when the gate is full. Used by classification only.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "open_nap_tls/close_gate.h"
#include "session/client_stream.h"

namespace brellix::listener {

struct GatedStream {
  std::unique_ptr<session::ClientStream> stream;
  std::shared_ptr<open_nap_tls::LingerHold> hold;
};

GatedStream gate_plain_stream(boost::asio::ip::tcp::socket socket);

}  // namespace brellix::listener
