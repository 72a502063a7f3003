// The TLS client stream: an accepted TCP connection taken over after its
// plaintext STARTTLS exchange, with the server side of the handshake, and
// then the session's byte stream over TLS. Every operation of the TLS
// engine runs on the stream's own strand, so the session may read and
// write at the same time from its task.
// The closing side sends close_notify in a detached close that the server-
// wide gate caps; beyond the cap the socket is closed at once.
#pragma once

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>

#include "open_nap_tls/close_gate.h"
#include "open_nap_tls/tls_acceptor.h"
#include "session/client_stream.h"

namespace boost::asio {
class any_io_executor;
}

namespace brellix::open_nap_tls {

class ServerTlsStream : public session::ClientStream {
 public:
  // Runs the server handshake; `done` runs later, once, never inside the call.
  virtual void start_handshake(std::function<void(const boost::system::error_code&)> done) = 0;
  // The stream's linger hold (see close_gate.h).
  virtual std::shared_ptr<LingerHold> linger_hold() const = 0;
};

// Takes over `native_socket` (a connected TCP socket). `gate` may be null
// (no detached close: shutdown_and_close closes at once).
std::unique_ptr<ServerTlsStream> make_server_tls_stream(const boost::asio::any_io_executor& executor,
                                                        int native_socket, std::shared_ptr<const TlsServerConfig> configuration,
                                                        std::shared_ptr<DetachedCloseGate> gate);

// The OpenSSL text of a handshake failure ("sslv3 alert handshake failure", ...).
std::string describe_tls_error(const boost::system::error_code& error);

}  // namespace brellix::open_nap_tls
