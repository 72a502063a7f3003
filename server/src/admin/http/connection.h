// One accepted administration connection as the serve loop takes it: the
// plain TCP stream or the TLS stream over it, its connection facts, and what
// must live exactly as long as the connection (a place in a connection cap,
// the TLS context of the handshake). The accept operation that makes them
// is the listener's; the serve loop only reads them.
// A connection belongs to the one task that serves it.
#pragma once

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>

#include "admin/http/message.h"
#include "runtime/select.h"

namespace brellix::admin::http {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Told by the serve loop whether its connection is waiting for a request
// head (from its acceptance, and again between requests) or has one, so that
// the listener that counts the connection may close the one that has waited
// longest when no place is left for a new one. Called from the connection's
// task; the listener's side is safe from any thread.
class RequestHeadWatch {
 public:
  virtual ~RequestHeadWatch() = default;
  virtual void awaiting_head() = 0;
  virtual void head_received() = 0;
};

// Exactly one of the two streams is set.
struct Connection {
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;
  AdminPeerAddress info;
  std::shared_ptr<void> hold;
  std::shared_ptr<RequestHeadWatch> heads;  // never null
};

// The accept operation of a listener: one connection per call, never a
// failure (a listener logs and retries its own accept errors). Called from
// the serve task only; cancelling a call loses at most the connection that
// was being accepted.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  virtual runtime::Awaitable<Connection> accept() = 0;
};

}  // namespace brellix::admin::http
