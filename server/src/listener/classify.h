// First-frame classification: every accepted connection reads its first
// frame under the login timeout and goes to the server-link side (920 "00"
// or 8000), guild peering (9000, when it runs), the capability negotiation
// with its optional STARTTLS (9200), or the client session runner (any
// other frame). No reply is written on a classification failure; the
// negotiation writes its own answers.
// Runs on the connection's task. A link or guild hand-off runs to its end
// inside classification; a client session is handed back unstarted, so that
// nothing of classification stays allocated while the session runs.
#pragma once

#include <memory>
#include <variant>

#include "listener/connection_context.h"
#include "open_nap_tls/close_gate.h"
#include "runtime/watch.h"
#include "session/close_reason.h"
#include "session/context.h"

namespace brellix::listener {

// A classified client connection: its session, not started yet, and what the
// connection keeps until the session has returned (the linger hold that is
// then admitted to the close gate, the runner). The place under the cap on
// connections not yet logged in is the session's own: its login gives it back,
// else the session's end.
struct ClientSessionStart {
  runtime::Awaitable<session::SessionCloseReason> session;
  // Set instead of `session` when the session runs as a task of its own and
  // keeps the connection's tail.
  std::optional<runtime::ParkableTask> task;
  std::shared_ptr<open_nap_tls::LingerHold> hold;
  std::shared_ptr<open_nap_tls::DetachedCloseGate> close_gate;
  std::shared_ptr<ClientSessionRunner> runner;
};

// The close reason of a connection that classification ended (after its
// link or guild session, if any), or the client session to run.
using Classified = std::variant<session::SessionCloseReason, ClientSessionStart>;

runtime::Awaitable<Classified> classify_and_hand_off(Socket socket, AcceptedConnection connection,
                                                     runtime::WatchReceiver<bool> stop);

// Whether the kernel holds no byte from the client yet: a non-blocking read
// of one byte must report that it would block. A byte, an end of stream or
// any other error fails.
bool probe_no_buffered_plaintext(Socket& socket);

}  // namespace brellix::listener
