// The session runner: builds a client session's context from a connection
// that classification (or a STARTTLS switch) handed over, runs the engine on
// the connection's own task, writes the close lines and finishes the
// connection: closed at once, or kept five seconds, unread, after a refused
// login so the refusal reaches the client.
// Called on the connection task; the linger runs as a detached task of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "observability/operation_log.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "session/capabilities.h"
#include "session/client_stream.h"
#include "session/close_reason.h"
#include "session/context.h"
#include "session/session_values.h"

namespace brellix::session {

// What a connection brings to its client session.
struct ConnectionHandoff {
  // `session_services` is never null: the listener's, which its sessions share.
  ConnectionHandoff(std::unique_ptr<ClientStream> client_stream, runtime::WatchReceiver<bool> stop_receiver,
                    SharedServices session_services)
      : stream(std::move(client_stream)), stop(std::move(stop_receiver)), services(std::move(session_services)) {}

  std::unique_ptr<ClientStream> stream;
  runtime::WatchReceiver<bool> stop;
  SharedServices services;
  std::optional<NegotiatedCapabilities> capabilities;
  std::optional<runtime::SteadyTime> login_deadline;
  std::optional<std::vector<std::uint8_t>> already_read;
  // Set when the first frame may still be a capability offer.
  bool negotiation_pending = false;
  // Called once, when a login is accepted; may be empty.
  std::function<void()> logged_in;
  // Kept by the context until the session ends; may be absent.
  std::shared_ptr<ConnectionTail> tail;
  // The peer's address when the listener already knows it; absent: asked of
  // the stream.
  std::optional<session_command::PeerAddress> peer;
  // The connection's local address when the listener already knows it;
  // absent: asked of the stream.
  std::optional<session_command::PeerAddress> local;
};

// The context, or `Rejected(Framing)` when the frame limits are refused.
std::expected<std::unique_ptr<ClientSessionContext>, SessionCloseReason> build_session_context(
    ConnectionHandoff handoff);

// Builds the context at once and answers the session, which runs it, writes
// the close lines and finishes the connection, answering the final close
// reason. Not a coroutine itself: the hand-off is consumed before the
// session starts, so nothing of it stays allocated while the session runs.
runtime::Awaitable<SessionCloseReason> serve_client_session(ConnectionHandoff handoff);
// The same session as a task of its own, which answers nothing: the
// connection's tail, if any, is told of its end (its context goes last).
runtime::ParkableTask serve_client_session_task(ConnectionHandoff handoff);

// Whether a connection that ended with `reason` lingers before it closes.
bool lingers_after(const SessionCloseReason& reason);

// Closes the stream at once, or hands it with the stop receiver to a
// detached linger task; then releases everything else of the context.
void finish_client_connection(std::unique_ptr<ClientSessionContext> context, const SessionCloseReason& reason,
                              const boost::asio::any_io_executor& executor);

}  // namespace brellix::session
