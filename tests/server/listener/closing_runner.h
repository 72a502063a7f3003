// A session runner that closes each classified connection at once, for
// tests and benchmarks that run real listeners without sessions.
#pragma once

#include "listener/listener.h"

namespace brellix::listener::testing {

class ClosingRunner final : public ClientSessionRunner {
 public:
  runtime::Awaitable<session::SessionCloseReason> run(session::ConnectionHandoff handoff) override {
    handoff.stream->close();
    co_return session::close::PeerClosed;
  }
};

}  // namespace brellix::listener::testing
